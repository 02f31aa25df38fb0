// The input a decoder reads: a regular file the library holds a descriptor
// of, or, for bytes fed as they come, a platform memory file of the
// library's own. Every byte the library itself reads comes through here,
// at 64-bit positions, up to the size the file had when it was opened (or
// the bytes fed so far); the module and the views read it through a
// platform handle on the same file.
#pragma once

#include <qx2bmp/read.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qx::read {

struct Source {
  int fd = -1;
  // Fed bytes: the library's own handle on a memory file, which it appends
  // to and lets go of; 0 for a descriptor.
  int16_t memory = 0;
  // The platform's, on a duplicate of fd or another handle on the memory
  // file, made when the module or a view first needs it (most files that
  // are no bitmaps never do); 0 until then, and once handed to the module.
  int16_t handle = 0;
  bool handed_over = false;
  uint64_t size = 0;  // when it was opened, or fed so far: bytes past it are not read
};

// Each answers why not, with `error`, when the input cannot be had.
qxr_status open_source_path(const char* path, Source& s, std::string& error);
qxr_status open_source_fd(int fd, Source& s, std::string& error);
// The bytes are copied into an unnamed file of their own.
qxr_status open_source_memory(const void* bytes, size_t length, Source& s, std::string& error);
// An empty memory file, for bytes fed as they come.
qxr_status open_source_fed(Source& s, std::string& error);
void close_source(Source& s);

// An unnamed file of `size` zero bytes, for rows the library decodes
// itself and writes with write_at.
qxr_status open_source_scratch(uint64_t size, Source& s, std::string& error);
// Writes `count` bytes at `at`, within the size it was made with.
bool write_at(Source& s, uint64_t at, const void* bytes, size_t count);

// Bytes fed as they come: appended to the fed source, which holds them
// from then on.
qxr_status append_to_source(Source& s, const void* bytes, size_t length, std::string& error);

// Frees the memory of bytes [from, to) of a fed source, whole blocks of
// it, once nothing reads them again: a fed picture's bytes are then not
// held twice, in the copy and in the caller's pixels. Reads of them would
// answer zeros. Does nothing to a file.
void let_go(Source& s, uint64_t from, uint64_t to);

// The platform's handle on the input, made now where it is not yet; 0
// when the platform's file table is full or it was handed over.
int16_t platform_handle(Source& s);
// Hands the platform's handle over (to the module, which closes it).
int16_t hand_over(Source& s);

// Reads up to `count` bytes at `at`, stopping at the size it had; answers
// the bytes read, or -1 on a read error.
int64_t read_at(const Source& s, uint64_t at, void* dest, size_t count);

// The file's size now, to tell a file cut short meanwhile; -1 when unknown.
int64_t current_size(const Source& s);

// Bytes of the source one after another, from a place, read ahead in
// large reads.
struct ByteStream {
  const Source* source = nullptr;
  uint64_t next = 0;  // the file position of the next read ahead
  std::vector<uint8_t> buffer;
  size_t position = 0;
  size_t fill = 0;
  bool failed = false;  // a read error, not the end
};

void start_stream(ByteStream& b, const Source& s, uint64_t from);
// The file position of the byte next_byte gives next.
inline uint64_t stream_offset(const ByteStream& b) { return b.next - b.fill + b.position; }
// The next byte, or -1 at the end or on a read error; refills the buffer.
bool refill(ByteStream& b);

inline int next_byte(ByteStream& b) {
  if (b.position == b.fill && !refill(b)) return -1;
  return b.buffer[b.position++];
}

// Up to `count` next bytes into `dest`, fewer at the end; answers how many.
size_t next_bytes(ByteStream& b, uint8_t* dest, size_t count);

}  // namespace qx::read
