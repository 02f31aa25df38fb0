// qx2bmp._qxread: libqxread for Python, through its C interface alone. A
// decoder object, the calls that open one, and each failing status raised
// as the package's exception for it. The interpreter is let go (the GIL
// released) while the library opens and decodes, so that threads decoding
// bitmaps run at once.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <qx2bmp/read.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// The package's exception classes, made once when the module is imported
// and kept for the life of the process (never destroyed, so that no
// reference is dropped after the interpreter has ended).
struct Exceptions {
  py::object error, not_a_bitmap, refused, damaged;
};
Exceptions* g_exceptions = nullptr;

py::object new_exception(const char* name, const char* doc, PyObject* base) {
  PyObject* type = PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
  if (type == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(type);
}

// A library text as a str; bytes that are not UTF-8 become U+FFFD.
py::str text(const char* s) {
  if (s == nullptr) s = "";
  PyObject* decoded = PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(std::strlen(s)), "replace");
  if (decoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

py::object text_or_none(const char* s) { return s == nullptr ? py::object(py::none()) : text(s); }

py::object bytes_or_none(const uint8_t* bytes, size_t size) {
  if (bytes == nullptr) return py::none();
  return py::bytes(reinterpret_cast<const char*>(bytes), size);
}

const char* status_name(qxr_status status) {
  switch (status) {
    case QXR_OK:
      return "ok";
    case QXR_NOT_BITMAP:
      return "not_bitmap";
    case QXR_REFUSED:
      return "refused";
    case QXR_DAMAGED:
      return "damaged";
    case QXR_IO_ERROR:
      return "io_error";
    case QXR_NO_MEMORY:
      return "no_memory";
    case QXR_TOO_LARGE:
      return "too_large";
    case QXR_CANCELLED:
      return "cancelled";
    case QXR_BAD_CALL:
      return "bad_call";
    case QXR_NEED_INPUT:
      return "need_input";
    case QXR_MODULE_ERROR:
      break;
  }
  return "module_error";
}

// Raises the exception that says `status`, with the library's sentence.
[[noreturn]] void raise_status(qxr_status status, const char* message) {
  PyObject* type = g_exceptions->error.ptr();
  switch (status) {
    case QXR_NOT_BITMAP:
      type = g_exceptions->not_a_bitmap.ptr();
      break;
    case QXR_REFUSED:
    case QXR_TOO_LARGE:
      type = g_exceptions->refused.ptr();
      break;
    case QXR_DAMAGED:
      type = g_exceptions->damaged.ptr();
      break;
    case QXR_IO_ERROR:
      type = PyExc_OSError;
      break;
    case QXR_NO_MEMORY:
      type = PyExc_MemoryError;
      break;
    case QXR_BAD_CALL:
      type = PyExc_ValueError;
      break;
    default:
      break;
  }
  PyErr_SetObject(type, text(message).ptr());
  throw py::error_already_set();
}

const char* header_kind_name(qxr_header_kind kind) {
  switch (kind) {
    case QXR_HEADER_NONE:
      return "none";
    case QXR_HEADER_CORE:
      return "core";
    case QXR_HEADER_OS2:
      return "os2";
    case QXR_HEADER_INFO:
      return "info";
    case QXR_HEADER_V2:
      return "v2";
    case QXR_HEADER_V3:
      return "v3";
    case QXR_HEADER_V4:
      return "v4";
    case QXR_HEADER_V5:
      return "v5";
    case QXR_HEADER_UNKNOWN:
      break;
  }
  return "unknown";
}

const char* limit_name(qxr_limit limit) {
  switch (limit) {
    case QXR_LIMIT_HELD_PIXELS:
      return "held_pixels";
    case QXR_LIMIT_CLAIMED_PIXELS:
      return "claimed_pixels";
    case QXR_LIMIT_ROW_BYTES:
      return "row_bytes";
    case QXR_LIMIT_NONE:
      break;
  }
  return "none";
}

const char* shown_as_name(qxr_shown_as as) {
  switch (as) {
    case QXR_SHOWN_FILE:
      return "file";
    case QXR_SHOWN_VIEW:
      return "view";
    case QXR_SHOWN_REWRITTEN:
      return "rewritten";
    case QXR_SHOWN_DECODED:
      return "decoded";
    case QXR_SHOWN_NONE:
      break;
  }
  return "none";
}

py::list palette_of(const uint8_t (*palette)[4], uint32_t entries) {
  py::list colours;
  for (uint32_t i = 0; i < entries && i < 256; ++i) {
    colours.append(py::make_tuple(palette[i][0], palette[i][1], palette[i][2]));
  }
  return colours;
}

// Every member of qxr_info under its C name, enumerations as their names
// in lower case; the package makes its own records of these.
py::dict info_dict(const qxr_info& i) {
  py::dict d;
  d["width"] = i.width;
  d["height"] = i.height;
  d["status"] = status_name(i.status);
  d["reason"] = text(i.reason);
  d["damage"] = text(i.damage);
  d["limit"] = limit_name(i.limit);
  d["limit_needed"] = i.limit_needed;
  d["limit_allowed"] = i.limit_allowed;
  d["file_size"] = i.file_size;
  d["offset"] = i.offset;
  d["signature"] = i.signature != 0;
  d["packed"] = i.packed != 0;
  d["repair"] = text(i.repair);
  d["has_file_header"] = i.has_file_header != 0;
  d["has_header_size"] = i.has_header_size != 0;
  d["has_geometry"] = i.has_geometry != 0;
  d["off_bits"] = i.off_bits;
  d["header_size"] = i.header_size;
  d["header_kind"] = header_kind_name(i.header_kind);
  d["header_name"] = text(i.header_name);
  d["stored_width"] = i.stored_width;
  d["stored_height"] = i.stored_height;
  d["bit_count"] = i.bit_count;
  d["top_down"] = i.top_down != 0;
  d["run_length"] = i.run_length != 0;
  d["compression"] = i.compression;
  d["compression_name"] = text(i.compression_name);
  d["has_resolution"] = i.has_resolution != 0;
  d["x_pels_per_meter"] = i.x_pels_per_meter;
  d["y_pels_per_meter"] = i.y_pels_per_meter;
  d["colour_entries"] = i.colour_entries;
  d["palette_entries"] = i.palette_entries;
  d["palette"] = palette_of(i.palette, 256);
  d["has_masks"] = i.has_masks != 0;
  d["has_alpha_mask"] = i.has_alpha_mask != 0;
  d["alpha"] = i.alpha != 0;
  d["alpha_byte_scanned"] = i.alpha_byte_scanned != 0;
  d["alpha_byte_varies"] = i.alpha_byte_varies != 0;
  d["channel_bits"] = i.channel_bits;
  d["masks"] = py::make_tuple(i.masks[0], i.masks[1], i.masks[2], i.masks[3]);
  d["colour_space"] = i.colour_space;
  d["colour_space_name"] = text_or_none(i.colour_space_name);
  d["intent"] = i.intent;
  d["profile"] = bytes_or_none(i.profile, i.profile_size);
  d["profile_note"] = text(i.profile_note);
  d["pixel_start"] = i.pixel_start;
  d["complete"] = i.complete != 0;
  d["rows_complete"] = i.rows_complete;
  d["missing_rows"] = i.missing_rows;
  d["missing_pixels"] = i.missing_pixels;
  d["has_delta_escapes"] = i.has_delta_escapes != 0;
  d["delta_escapes"] = i.delta_escapes;
  d["skipped_pixels"] = i.skipped_pixels;
  d["module_version"] = text(i.module_version);
  d["file_types"] = text(i.file_types);
  d["shown_as"] = shown_as_name(i.shown_as);
  d["tiles"] = i.tiles;
  d["has_dib_header"] = i.has_dib_header != 0;
  d["dib_bit_count"] = i.dib_bit_count;
  d["dib_width"] = i.dib_width;
  d["dib_height"] = i.dib_height;
  d["dib_palette_entries"] = i.dib_palette_entries;
  d["dib_row_length"] = i.dib_row_length;
  d["dib_row_count"] = i.dib_row_count;
  py::list notes;
  for (uint32_t n = 0; n < i.note_count; ++n) notes.append(text(i.notes[n]));
  d["notes"] = notes;
  return d;
}

struct FormatName {
  const char* name;
  qxr_format format;
  py::ssize_t channels;  // 0: a plain two-dimensional array of indices
};

constexpr FormatName kFormats[] = {
    {"RGBA", QXR_FORMAT_RGBA8, 4},
    {"RGB", QXR_FORMAT_RGB8, 3},
    {"P", QXR_FORMAT_INDEX8, 0},
    {"RGBA16", QXR_FORMAT_RGBA16, 4},
};

const FormatName& format_named(const std::string& name) {
  for (const FormatName& f : kFormats) {
    if (name == f.name) return f;
  }
  throw py::value_error("mode must be 'RGBA', 'RGB', 'P' or 'RGBA16', not '" + name + "'");
}

qxr_options options_of(uint64_t offset, uint64_t max_pixels, bool describe, bool packed) {
  qxr_options o{};
  o.size = sizeof o;
  o.offset = offset;
  o.max_pixels = max_pixels;
  // Describing also looks at the fourth byte of 32-bit pixels, as qxhost's
  // info and check do, so the records match theirs.
  o.flags = describe ? QXR_OPEN_DESCRIBE | QXR_OPEN_SCAN_ALPHA_BYTE : 0;
  if (packed) o.flags |= QXR_OPEN_PACKED;
  return o;
}

// One open bitmap. Python may share the object between threads, which the
// library's decoder does not allow: its own lock makes the calls take
// turns, and is always waited for with the GIL released, so a thread that
// waits never holds up the interpreter.
class Decoder {
 public:
  explicit Decoder(qxr_decoder* d) : d_(d) {}
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder() { qxr_close(d_); }

  py::dict info() {
    const auto lock = hold();
    return info_dict(info_of());
  }

  // Chooses the format the rows come in; answers qxr_output's members.
  py::dict start(const std::string& mode, bool srgb) {
    const FormatName& f = format_named(mode);
    const auto lock = hold();
    const qxr_info i = info_of();
    qxr_status status;
    {
      py::gil_scoped_release nogil;
      status = qxr_start(d_, f.format, srgb ? QXR_START_SRGB : 0);
    }
    if (status != QXR_OK) raise_status(status, qxr_message(d_));
    format_ = f;
    started_ = true;
    width_ = i.width;
    height_ = i.height;
    qxr_output out{};
    out.size = sizeof out;
    qxr_get_output(d_, &out);
    py::dict d;
    d["palette"] = f.format == QXR_FORMAT_INDEX8
                       ? py::object(palette_of(out.palette, out.palette_entries))
                       : py::object(py::none());
    d["srgb"] = out.srgb != 0;
    d["srgb_intent"] = out.srgb_intent;
    d["profile"] = bytes_or_none(out.profile, out.profile_size);
    d["note"] = text(out.note);
    return d;
  }

  // The next `rows` rows (fewer at the bottom of the picture), as an array
  // of (rows, width, channels), or (rows, width) for palette indices.
  py::array read(uint32_t rows) {
    const auto lock = hold();
    if (d_ == nullptr) throw py::value_error("the bitmap is closed");
    if (!started_) throw py::value_error("start() chooses the mode before rows are read");
    const uint32_t band = std::min(rows, height_ - delivered_);
    const bool wide = format_.format == QXR_FORMAT_RGBA16;
    const py::ssize_t channels = format_.channels;
    std::vector<py::ssize_t> shape{band, width_};
    if (channels != 0) shape.push_back(channels);
    py::array pixels = wide ? py::array(py::dtype::of<uint16_t>(), shape)
                            : py::array(py::dtype::of<uint8_t>(), shape);
    const size_t stride = size_t{width_} * static_cast<size_t>(pixels.itemsize()) *
                          static_cast<size_t>(channels == 0 ? 1 : channels);
    if (band == 0) return pixels;
    void* data = pixels.mutable_data();
    uint32_t got = 0;
    qxr_status status;
    {
      py::gil_scoped_release nogil;
      status = qxr_read_rows(d_, data, stride, band, &got);
    }
    if (status != QXR_OK && status != QXR_DAMAGED) raise_status(status, qxr_message(d_));
    delivered_ += got;
    damaged_ = damaged_ || status == QXR_DAMAGED;
    if (got != band) raise_status(QXR_MODULE_ERROR, "the library delivered fewer rows than asked");
    return pixels;
  }

  // Whether the read that completed the picture answered QXR_DAMAGED.
  bool damaged() {
    const auto lock = hold();
    return damaged_;
  }

  py::str message() {
    const auto lock = hold();
    return text(d_ != nullptr ? qxr_message(d_) : "");
  }

  void close() {
    const auto lock = hold();
    qxr_close(d_);
    d_ = nullptr;
  }

 private:
  std::unique_lock<std::mutex> hold() {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    py::gil_scoped_release nogil;
    lock.lock();
    return lock;
  }

  qxr_info info_of() const {
    if (d_ == nullptr) throw py::value_error("the bitmap is closed");
    qxr_info i{};
    i.size = sizeof i;
    qxr_get_info(d_, &i);
    return i;
  }

  std::mutex mutex_;
  qxr_decoder* d_;
  FormatName format_{};
  bool started_ = false;
  bool damaged_ = false;
  uint32_t width_ = 0, height_ = 0, delivered_ = 0;
};

template <typename Open>
std::unique_ptr<Decoder> open_with(Open open) {
  qxr_decoder* d = nullptr;
  qxr_status status;
  std::string message;
  {
    py::gil_scoped_release nogil;
    status = open(&d);
    // The failed open's sentence is this thread's: taken on the same thread.
    if (status != QXR_OK) message = qxr_message(nullptr);
  }
  if (status != QXR_OK) raise_status(status, message.c_str());
  return std::make_unique<Decoder>(d);
}

std::unique_ptr<Decoder> open_fd(int fd, uint64_t offset, uint64_t max_pixels, bool describe,
                                 bool packed) {
  const qxr_options o = options_of(offset, max_pixels, describe, packed);
  return open_with([&](qxr_decoder** d) { return qxr_open_fd(fd, &o, d); });
}

// A contiguous view of an object's bytes, held while the library copies
// them.
class BytesView {
 public:
  explicit BytesView(py::handle object) {
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  }
  BytesView(const BytesView&) = delete;
  BytesView& operator=(const BytesView&) = delete;
  ~BytesView() { PyBuffer_Release(&view_); }

  const void* data() const { return view_.buf; }
  size_t size() const { return static_cast<size_t>(view_.len); }

 private:
  Py_buffer view_;
};

std::unique_ptr<Decoder> open_memory(py::buffer bytes, uint64_t offset, uint64_t max_pixels,
                                     bool describe, bool packed) {
  const BytesView view(bytes);
  const qxr_options o = options_of(offset, max_pixels, describe, packed);
  return open_with(
      [&](qxr_decoder** d) { return qxr_open_memory(view.data(), view.size(), &o, d); });
}

}  // namespace

PYBIND11_MODULE(_qxread, m) {
  m.doc() = "libqxread's C interface; the qx2bmp package is the way to use it.";

  g_exceptions = new Exceptions;
  g_exceptions->error = new_exception(
      "qx2bmp.Error", "A bitmap that cannot be read as asked; the message is the library's.",
      PyExc_ValueError);
  g_exceptions->not_a_bitmap =
      new_exception("qx2bmp.NotABitmap", "The input holds no bitmap signature (\"BM\").",
                    g_exceptions->error.ptr());
  g_exceptions->refused =
      new_exception("qx2bmp.Refused", "A bitmap the library does not decode, or one over a limit.",
                    g_exceptions->error.ptr());
  g_exceptions->damaged = new_exception(
      "qx2bmp.Damaged", "A truncated or damaged bitmap; partial=True reads what is there.",
      g_exceptions->error.ptr());
  m.attr("Error") = g_exceptions->error;
  m.attr("NotABitmap") = g_exceptions->not_a_bitmap;
  m.attr("Refused") = g_exceptions->refused;
  m.attr("Damaged") = g_exceptions->damaged;

  py::class_<Decoder>(m, "Decoder")
      .def("info", &Decoder::info, "qxr_info's members, by their C names.")
      .def("start", &Decoder::start, py::arg("mode"), py::arg("srgb"),
           "Chooses the mode of the rows, once; answers qxr_output's members.")
      .def("read", &Decoder::read, py::arg("rows"), "The next rows, top first, as an array.")
      .def_property_readonly("damaged", &Decoder::damaged,
                             "The read that completed the picture answered that it is damaged.")
      .def_property_readonly("message", &Decoder::message, "The last failure's sentence.")
      .def("close", &Decoder::close);

  m.def("open_fd", &open_fd, py::arg("fd"), py::arg("offset") = 0, py::arg("max_pixels") = 0,
        py::arg("describe") = false, py::arg("packed") = false,
        "Opens the regular file behind descriptor `fd`, which stays the caller's.");
  m.def("open_memory", &open_memory, py::arg("bytes"), py::arg("offset") = 0,
        py::arg("max_pixels") = 0, py::arg("describe") = false, py::arg("packed") = false,
        "Opens a copy of the bytes of any object with the buffer protocol.");
  m.def(
      "is_bitmap",
      [](py::bytes first) {
        const std::string s = first;
        return qxr_is_bitmap(s.data(), s.size()) == 1;
      },
      py::arg("first"), "Whether the bytes begin with the bitmap signature.");
  m.def(
      "is_packed_dib",
      [](py::bytes first) {
        const std::string s = first;
        return qxr_is_packed_dib(s.data(), s.size()) == 1;
      },
      py::arg("first"), "Whether the bytes begin with an info header's length.");
  m.def("version", &qxr_version, "The library's version.");
}
