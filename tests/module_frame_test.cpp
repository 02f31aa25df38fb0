// The module's outer boundary: what the shared object exports, the module
// definition the loader reads, the fixed-answer entry points, and the rules
// of last_error and its messages.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <qx2bmp/platform.h>
#include <qx2bmp/platform_testing.h>
#include <qx2bmp/qx2bmp.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/bmp_writer.h"
#include "testkit/entry_points.h"
#include "testkit/files.h"

using namespace qx::testkit;

namespace {

struct Export {
  const char* name;
  uint16_t ordinal;
  uint16_t resident;
};

const Export kExports[] = {
    {"___EXPORTEDSTUB", 1, 1}, {"QXDLSET_EXT", 2, 0},   {"QXDLINIT_IMAGE", 3, 0},
    {"QXDLCLOSE_IMAGE", 4, 0}, {"QXDLOPEN", 5, 0},      {"QXDLCLOSE_KEEP", 6, 0},
    {"QXDLREAD_ROWS", 7, 0},   {"QXDLSET_ROW", 8, 0},   {"QXDLBUILDDIBHEAD", 9, 0},
    {"QXDLPRINT", 11, 0},      {"QXDLRENDER", 13, 0},   {"QXDLERROR_STRING", 14, 0},
    {"QXDLGET_VER", 15, 0},    {"QXDLIMG_NAME", 16, 0}, {"QXDLESCAPE", 18, 0},
    {"QXDLVERIFY_IMG", 22, 0}, {"WEP", 100, 1},
};

const char* by_ordinal(uintptr_t ordinal) { return reinterpret_cast<const char*>(ordinal); }

// ---- The shared object and its definition ---------------------------------

TEST(Exports, SharedObjectExportsExactlyTheEntryPoints) {
  const std::string command = std::string(QX2BMP_NM) + " -D --defined-only '" + module_path() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr) << command;
  std::set<std::string> symbols;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream fields(line);
    std::string address, kind, name;
    if (fields >> address >> kind >> name) symbols.insert(name);
  }
  ASSERT_EQ(::pclose(pipe), 0) << command;

  std::set<std::string> expected = {"LibMain", "qx_module_definition"};
  for (const Export& e : kExports) expected.insert(e.name);
  EXPECT_EQ(symbols, expected);
}

TEST(Exports, EveryEntryPointResolvesByNameAndByOrdinal) {
  const uint16_t instance = module_entry_points().instance;
  ASSERT_NE(instance, 0);
  void* library = ::dlopen(module_path(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr) << "the module is loaded";
  for (const Export& e : kExports) {
    void* by_name = GetProcAddress(instance, e.name);
    EXPECT_NE(by_name, nullptr) << e.name;
    EXPECT_EQ(by_name, ::dlsym(library, e.name)) << e.name;
    EXPECT_EQ(GetProcAddress(instance, by_ordinal(e.ordinal)), by_name) << e.name;
  }
  ::dlclose(library);

  for (uintptr_t free_ordinal : {0, 10, 12, 17, 19, 20, 21, 23, 99, 101, 65535}) {
    EXPECT_EQ(GetProcAddress(instance, by_ordinal(free_ordinal)), nullptr) << free_ordinal;
  }
  for (const char* name : {"LibMain", "qx_module_definition", "QXDLINIT", "qxdlget_ver", ""}) {
    EXPECT_EQ(GetProcAddress(instance, name), nullptr) << name;
  }
}

TEST(Definition, NameHeapAndExports) {
  const QxModuleDefinition* d = QxModuleInfo(module_entry_points().instance);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->format, QX_MODULE_FORMAT);
  EXPECT_STREQ(d->name, "QX2BMP");
  EXPECT_STREQ(d->description, "BMP image file reader");
  EXPECT_EQ(d->heap_size, 512);
  EXPECT_EQ(d->library_flags, QX_LIBRARY_WINDOWS30 | QX_LIBRARY_SINGLE_DATA);

  std::map<std::string, std::pair<uint16_t, uint16_t>> declared;
  for (uint16_t i = 0; i < d->export_count; ++i) {
    const QxExportEntry& e = d->exports[i];
    EXPECT_TRUE(declared.emplace(e.name, std::pair{e.ordinal, e.resident}).second) << e.name;
  }
  std::map<std::string, std::pair<uint16_t, uint16_t>> expected;
  for (const Export& e : kExports) expected.emplace(e.name, std::pair{e.ordinal, e.resident});
  EXPECT_EQ(declared, expected);
}

TEST(Definition, StringTableHoldsExactlyTheTexts) {
  const QxModuleDefinition* d = QxModuleInfo(module_entry_points().instance);
  ASSERT_NE(d, nullptr);
  const std::map<uint16_t, std::string> expected = {
      {1, "Cannot open file."},
      {2, "Error reading from file."},
      {3, "Unable to allocate memory for image."},
      {4, "Invalid image handle."},
      {5, "Unexpected End of BMP File reached."},
      {6, "Quillex Internal Error: Tried to print BMP file from DLL."},
      {7, "Invalid BMP header information."},
      {8, "Unsupported BMP version."},
      {9, "24 bit color bitmaps are not currently supported."},
      {10, "Compressed BMP images are not currently supported."},
      {1000, "Windows Bitmap~*.bmp;*.dib;*.rle~"},
  };
  std::map<uint16_t, std::string> table;
  for (uint16_t i = 0; i < d->string_count; ++i) {
    EXPECT_TRUE(table.emplace(d->strings[i].id, d->strings[i].text).second) << d->strings[i].id;
  }
  EXPECT_EQ(table, expected);
  // And through the loader, as a host reads them.
  for (const auto& [id, text] : expected) {
    char buffer[80];
    LoadString(module_entry_points().instance, id, buffer, sizeof buffer);
    EXPECT_EQ(buffer, text) << id;
  }
}

TEST(Definition, VersionRecord) {
  const QxModuleDefinition* d = QxModuleInfo(module_entry_points().instance);
  ASSERT_NE(d, nullptr);
  ASSERT_NE(d->version, nullptr);
  const QxVersionRecord& v = *d->version;
  EXPECT_EQ(v.file_version_ms, 0x00020000u);
  EXPECT_EQ(v.file_version_ls, 0u);
  EXPECT_EQ(v.product_version_ms, 0x00020000u);
  EXPECT_EQ(v.product_version_ls, 0u);
  EXPECT_EQ(v.flags_mask, 0x3Fu);
  EXPECT_EQ(v.flags, 0x0Au);
  EXPECT_EQ(v.os, 1u);
  EXPECT_EQ(v.file_type, 2u);
  EXPECT_EQ(v.file_subtype, 0u);
  EXPECT_EQ(v.file_date_ms, 0u);
  EXPECT_EQ(v.file_date_ls, 0u);
  EXPECT_STREQ(v.string_block, "040904E4");
  EXPECT_EQ(v.translation_language, 0x0409);
  EXPECT_EQ(v.translation_code_page, 1252);

  const char* keys[] = {"CompanyName",      "FileDescription", "FileVersion",
                        "InternalName",     "LegalCopyright",  "LegalTrademarks",
                        "OriginalFilename", "ProductName",     "ProductVersion"};
  ASSERT_EQ(v.key_count, std::size(keys));
  for (uint16_t i = 0; i < v.key_count; ++i) {
    EXPECT_STREQ(v.keys[i].key, keys[i]) << "key " << i;
    ASSERT_NE(v.keys[i].value, nullptr) << keys[i];
    EXPECT_GT(std::strlen(v.keys[i].value), 0u) << keys[i];
  }
  EXPECT_STREQ(v.keys[2].value, "2.00.000");
  EXPECT_STREQ(v.keys[8].value, "2.00.000");
}

// ---- Fixed answers --------------------------------------------------------

// Provokes ERR_HANDLE on `qx`, so that a later change of last_error shows.
void fail_handle(const EntryPoints& qx) { ASSERT_EQ(qx.close_image(0), ST_BAD_HANDLE); }

TEST(FixedAnswers, AnswerTheirValuesAndLeaveLastErrorAlone) {
  const EntryPoints& qx = module_entry_points();
  ASSERT_NE(qx.instance, 0);
  fail_handle(qx);

  EXPECT_EQ(qx.exported_stub(), 0);
  EXPECT_EQ(qx.set_ext(0, nullptr), ST_OK);
  EXPECT_EQ(qx.set_ext(-7, "bmp"), ST_OK);
  for (uint32_t word : {0u, 1u, 0xFFFFFFFFu}) {
    const auto half = static_cast<uint16_t>(word);
    EXPECT_EQ(qx.print(half, half, word, word), ST_NOT_SUPPORTED);
    EXPECT_EQ(qx.render(half, half, word, word), ST_NOT_SUPPORTED);
    EXPECT_EQ(qx.escape(half, half, word, word), 9);
  }
  const char* version = qx.get_ver();
  EXPECT_STREQ(version, "Bitmap File Reader V1.0");
  EXPECT_EQ(qx.get_ver(), version) << "the same text every time";
  EXPECT_NE(qx.wep(0), 0);

  EXPECT_EQ(last_message(qx), "Invalid image handle.");
}

TEST(FixedAnswers, VerifyLooksAtTheSignatureOnly) {
  const EntryPoints& qx = module_entry_points();
  struct Case {
    Bytes bytes;
    uint16_t answer;
  };
  const Case cases[] = {
      {{'B', 'M'}, 1},
      {{'B', 'M', 0xFF, 0xFF}, 1},
      {{'B', 'A'}, 0},
      {{'A', 'M'}, 0},
      {{'M', 'B'}, 0},
      {{'b', 'm'}, 0},
      {{0, 0}, 0},
      // Byte 1 is not read when byte 0 is wrong: one byte is enough.
      {{'A'}, 0},
      {{'M'}, 0},
  };
  fail_handle(qx);
  for (const Case& c : cases) {
    const auto bytes = std::make_unique<uint8_t[]>(c.bytes.size());
    std::memcpy(bytes.get(), c.bytes.data(), c.bytes.size());
    EXPECT_EQ(qx.verify_img(bytes.get(), 0xFFFF), c.answer)
        << std::string(c.bytes.begin(), c.bytes.end());
  }
  EXPECT_EQ(last_message(qx), "Invalid image handle.");
}

// ---- last_error and its messages, on a copy of the module loaded afresh --

// The module copied to a file of its own loads as a second module with its
// own data area, so its last_error starts at 0 whatever ran before.
class FreshModule {
 public:
  FreshModule() : copy_("module-copy") {
    std::filesystem::copy_file(module_path(), copy_.path);
    qx = resolve_entry_points(LoadLibrary(copy_.path.c_str()));
  }
  ~FreshModule() {
    if (qx.instance != 0) FreeLibrary(qx.instance);
  }
  FreshModule(const FreshModule&) = delete;
  FreshModule& operator=(const FreshModule&) = delete;

  const std::string& path() const { return copy_.path; }

  EntryPoints qx;

 private:
  TempPath copy_;
};

// A bitmap of 2 x 2 pixels at 8 bits, uncompressed.
BmpRecipe small_bitmap() {
  BmpRecipe recipe;
  recipe.width = 2;
  recipe.height = 2;
  recipe.bit_count = 8;
  recipe.palette = make_palette(4, 4);
  recipe.pixels = Bytes(8, 7);
  return recipe;
}

int16_t open_file(const std::string& path) {
  OFSTRUCT of;
  return OpenFile(path.c_str(), &of, OF_READ);
}

// init_image on a file holding `bytes`; closes the image again when it opened.
uint16_t init_with(const EntryPoints& qx, const Bytes& bytes) {
  const TempPath file("frame");
  EXPECT_TRUE(write_file(file.path, bytes));
  uint16_t image = 0;
  const uint16_t status = qx.init_image(file.path.c_str(), &image, open_file(file.path), 0, 0);
  if (status == ST_OK) {
    EXPECT_EQ(qx.close_image(image), ST_OK);
  }
  return status;
}

uint16_t stop_at_once(uint16_t, int16_t, uint32_t) { return 0; }

// A read of an uncompressed image whose progress callback stops it.
uint16_t aborted_read(const EntryPoints& qx) {
  const TempPath file("frame-abort");
  EXPECT_TRUE(write_file(file.path, build_bmp(small_bitmap())));
  uint16_t image = 0;
  EXPECT_EQ(qx.init_image(file.path.c_str(), &image, open_file(file.path), 0, 0), ST_OK);
  DibHeadInfo info{};
  EXPECT_EQ(qx.build_dib_head(image, &info), ST_OK);
  const uint16_t head = GlobalHandle(info.header);
  GlobalUnlock(head);
  GlobalFree(head);
  EXPECT_EQ(qx.open(image, 0), ST_OK);
  uint8_t rows[8];
  ProgressRecord progress{};
  progress.callback = stop_at_once;
  progress.total = 8;
  const uint16_t status = qx.read_rows(image, rows, 2, 4, 0, &progress);
  EXPECT_EQ(qx.close_image(image), ST_OK);
  return status;
}

// An image whose file vanished between QXDLCLOSE_KEEP and QXDLOPEN.
uint16_t failed_reopen(const EntryPoints& qx) {
  uint16_t image = 0;
  {
    const TempPath file("frame-reopen");
    EXPECT_TRUE(write_file(file.path, build_bmp(small_bitmap())));
    EXPECT_EQ(qx.init_image(file.path.c_str(), &image, open_file(file.path), 0, 0), ST_OK);
    EXPECT_EQ(qx.close_keep(image), ST_OK);
  }
  const uint16_t status = qx.open(image, 0);
  EXPECT_EQ(qx.close_image(image), ST_OK);
  return status;
}

Bytes with_signature(BmpRecipe recipe, char first, char second) {
  recipe.signature[0] = static_cast<uint8_t>(first);
  recipe.signature[1] = static_cast<uint8_t>(second);
  return build_bmp(recipe);
}

Bytes with_header_size(BmpRecipe recipe, uint32_t size, bool bad_signature) {
  recipe.header_size = size;
  if (bad_signature) recipe.signature[0] = 'X';
  return build_bmp(recipe);
}

TEST(LastError, RightAfterLoadTheMessageIsEmpty) {
  FreshModule fresh;
  ASSERT_NE(fresh.qx.instance, 0);
  ASSERT_NE(fresh.qx.instance, module_entry_points().instance) << "a module of its own";
  char buffer[16];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(fresh.qx.error_string(buffer, sizeof buffer), ST_OK);
  EXPECT_STREQ(buffer, "");
}

TEST(LastError, IsNeverResetAndTheLastCodeWrittenWins) {
  FreshModule fresh;
  const EntryPoints& qx = fresh.qx;
  ASSERT_NE(qx.instance, 0);
  const Bytes good = build_bmp(small_bitmap());
  struct Step {
    const char* what;
    std::function<uint16_t()> call;
    uint16_t status;
    const char* message;  // after the step
  };
  const Step steps[] = {
      {"a good image", [&] { return init_with(qx, good); }, ST_OK, ""},
      {"print", [&] { return qx.print(1, 2, 3, 4); }, ST_NOT_SUPPORTED, ""},
      {"render", [&] { return qx.render(1, 2, 3, 4); }, ST_NOT_SUPPORTED, ""},
      {"a stopped read", [&] { return aborted_read(qx); }, ST_ABORTED, ""},
      {"a file of 13 bytes", [&] { return init_with(qx, Bytes(good.begin(), good.begin() + 13)); },
       ST_BAD_FILE, "Error reading from file."},
      {"a good image", [&] { return init_with(qx, good); }, ST_OK, "Error reading from file."},
      {"signature BA", [&] { return init_with(qx, with_signature(small_bitmap(), 'B', 'A')); },
       ST_BAD_FILE, "Invalid BMP header information."},
      {"bad signature and header size 64",
       [&] { return init_with(qx, with_header_size(small_bitmap(), 64, true)); }, ST_BAD_FILE,
       "Compressed BMP images are not currently supported."},
      {"print", [&] { return qx.print(0, 0, 0, 0); }, ST_NOT_SUPPORTED,
       "Compressed BMP images are not currently supported."},
      {"a stopped read", [&] { return aborted_read(qx); }, ST_ABORTED,
       "Compressed BMP images are not currently supported."},
      {"no memory for the record",
       [&] {
         QxTestFailAlloc(1);
         return init_with(qx, good);
       },
       ST_NO_MEMORY, "Unable to allocate memory for image."},
      {"image handle 0", [&] { return qx.close_image(0); }, ST_BAD_HANDLE, "Invalid image handle."},
      {"a file that cannot be reopened", [&] { return failed_reopen(qx); }, ST_OPEN_FAILED,
       "Cannot open file."},
      {"a good image", [&] { return init_with(qx, good); }, ST_OK, "Cannot open file."},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(step.call(), step.status) << step.what;
    EXPECT_EQ(last_message(qx), step.message) << "after " << step.what;
  }
}

TEST(LastError, MessageIsCutToTheBuffer) {
  FreshModule fresh;
  const EntryPoints& qx = fresh.qx;
  ASSERT_NE(qx.instance, 0);
  QxTestFailAlloc(1);
  ASSERT_EQ(init_with(qx, build_bmp(small_bitmap())), ST_NO_MEMORY);

  const std::string message = "Unable to allocate memory for image.";
  struct Case {
    int16_t size;
    bool writes;
    std::string text;
  };
  const Case cases[] = {
      {10, true, "Unable to"},
      {2, true, "U"},
      {1, true, ""},
      {static_cast<int16_t>(message.size()), true, message.substr(0, message.size() - 1)},
      {static_cast<int16_t>(message.size() + 1), true, message},
      {100, true, message},
      {0, false, ""},
      {-1, false, ""},
      {INT16_MIN, false, ""},
  };
  for (const Case& c : cases) {
    char buffer[128];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(qx.error_string(buffer, c.size), ST_OK) << c.size;
    if (c.writes) {
      EXPECT_EQ(std::string(buffer), c.text) << c.size;
    } else {
      EXPECT_EQ(buffer[0], 'x') << c.size << ": nothing written";
    }
  }
  EXPECT_EQ(last_message(qx), message) << "asking changes nothing";
}

TEST(LastError, IsModuleWidePerLoadedModule) {
  FreshModule fresh;
  ASSERT_NE(fresh.qx.instance, 0);
  const EntryPoints& shared = module_entry_points();
  ASSERT_EQ(init_with(shared, Bytes(5, 'B')), ST_BAD_FILE);
  EXPECT_EQ(last_message(fresh.qx), "") << "another module's failure";
  ASSERT_EQ(fresh.qx.close_image(0), ST_BAD_HANDLE);
  EXPECT_EQ(last_message(shared), "Error reading from file.");
}

TEST(LibMain, RefusesAHeapOfZeroAndStoresTheInstanceOtherwise) {
  FreshModule fresh;
  const EntryPoints& qx = fresh.qx;
  ASSERT_NE(qx.instance, 0);
  void* library = ::dlopen(fresh.path().c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  using LibMainFn = uint16_t (*)(uint16_t, uint16_t, uint16_t, const char*);
  const auto lib_main = reinterpret_cast<LibMainFn>(::dlsym(library, "LibMain"));
  ASSERT_NE(lib_main, nullptr);
  fail_handle(qx);

  // The instance is where QXDLERROR_STRING looks for its messages.
  const auto other = static_cast<uint16_t>(qx.instance + 200);
  EXPECT_EQ(lib_main(other, 0, 0, ""), 0);
  EXPECT_EQ(last_message(qx), "Invalid image handle.") << "a refused start stores nothing";
  EXPECT_EQ(lib_main(other, 0, 512, ""), 1);
  EXPECT_EQ(last_message(qx), "") << "an instance without strings";
  EXPECT_EQ(lib_main(qx.instance, 0, 512, ""), 1);
  EXPECT_EQ(last_message(qx), "Invalid image handle.");
  ::dlclose(library);
}

}  // namespace
