// What the platform offers hosts beyond the module's own services: block
// sizes, descriptors the host opened itself, the size of an open file, and
// why a module did not load.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <qx2bmp/platform.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "testkit/bmp_writer.h"
#include "testkit/entry_points.h"
#include "testkit/files.h"

using namespace qx::testkit;

namespace {

TEST(HostBlocks, GlobalSizeAnswersTheSizeAskedFor) {
  for (const uint32_t size : {0u, 1u, 300u, 65536u + 7, QX_GLOBAL_MAX_BYTES}) {
    const uint16_t block = GlobalAlloc(GMEM_MOVEABLE, size);
    ASSERT_NE(block, 0) << size;
    EXPECT_EQ(GlobalSize(block), size);
    GlobalFree(block);
    EXPECT_EQ(GlobalSize(block), 0u) << "a freed block has no size";
  }
  EXPECT_EQ(GlobalSize(0), 0u);
}

TEST(HostFiles, ADescriptorBecomesAHandleThatOwnsIt) {
  const TempPath path("descriptor");
  ASSERT_TRUE(write_file(path.path, Bytes{1, 2, 3, 4, 5}));
  const int fd = ::open(path.path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 3, SEEK_SET), 3);
  const int16_t file = QxOpenDescriptor(fd);
  ASSERT_GT(file, 0);
  uint8_t bytes[8] = {};
  EXPECT_EQ(_lread(file, bytes, sizeof bytes), 5) << "the handle starts at 0";
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(_lclose(file), 0);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "closing the handle closes the descriptor";
}

TEST(HostFiles, DescriptorsThatCannotBeHandlesAreRefusedAndClosed) {
  EXPECT_EQ(QxOpenDescriptor(-1), HFILE_ERROR);
  const int closed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(closed, 0);
  ::close(closed);
  EXPECT_EQ(QxOpenDescriptor(closed), HFILE_ERROR);

  const ScratchDir dir;
  const int folder = ::open(dir.path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  EXPECT_EQ(QxOpenDescriptor(folder), HFILE_ERROR);
  EXPECT_EQ(::fcntl(folder, F_GETFD), -1) << "a refused descriptor is closed";
}

TEST(HostFiles, FileSizeFollowsTheFileAndLeavesThePosition) {
  const TempPath path("size");
  ASSERT_TRUE(write_file(path.path, Bytes(100, 7)));
  OFSTRUCT of;
  const int16_t file = OpenFile(path.path.c_str(), &of, OF_READ);
  ASSERT_GT(file, 0);
  ASSERT_EQ(_llseek(file, 40, 0), 40);
  EXPECT_EQ(QxFileSize(file), 100);
  std::filesystem::resize_file(path.path, 250);
  EXPECT_EQ(QxFileSize(file), 250);
  std::filesystem::resize_file(path.path, 10);
  EXPECT_EQ(QxFileSize(file), 10);
  EXPECT_EQ(_llseek(file, 0, 1), 40) << "the position stays";
  _lclose(file);
  EXPECT_EQ(QxFileSize(file), -1);
  EXPECT_EQ(QxFileSize(0), -1);
}

TEST(HostLoader, SaysWhyAModuleDidNotLoad) {
  const TempPath not_a_library("not-a-library");
  ASSERT_TRUE(write_file(not_a_library.path, Bytes{'B', 'M', 0, 0}));
  const std::string missing = not_a_library.path + ".missing";
  struct Case {
    const char* path;
    const char* reason;  // a part of the sentence
  };
  const Case cases[] = {
      {nullptr, "no path given"},
      {missing.c_str(), "No such file or directory"},
      {not_a_library.path.c_str(), "file too short"},
      {QX_PROBE_NO_DEFINITION, "publishes no usable module definition"},
      {QX_PROBE_NO_HEAP, "LibMain refused the load"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path == nullptr ? "null" : c.path);
    EXPECT_EQ(LoadLibrary(c.path), 0);
    EXPECT_NE(std::string(QxLoaderError()).find(c.reason), std::string::npos) << QxLoaderError();
  }
  const uint16_t loaded = LoadLibrary(QX_PROBE_MODULE);
  ASSERT_NE(loaded, 0);
  EXPECT_STREQ(QxLoaderError(), "") << "a load that succeeded clears the reason";
  FreeLibrary(loaded);
}

// A private copy that cannot be made or loaded: the reason names the path
// the host gave, never the memory file loaded, and no descriptor stays.
TEST(HostLoader, SaysWhyAPrivateCopyDidNotLoad) {
  const TempPath not_a_library("not-a-library");
  ASSERT_TRUE(write_file(not_a_library.path, Bytes{'B', 'M', 0, 0}));
  const std::string missing = not_a_library.path + ".missing";
  const ScratchDir folder;
  const size_t descriptors = open_descriptors();
  struct Case {
    const char* path;
    std::string reason;  // a part of the sentence
  };
  const Case cases[] = {
      {nullptr, "no path given"},
      {missing.c_str(), missing + ": No such file or directory"},
      {folder.path.c_str(), folder.path + ": Is a directory"},
      {not_a_library.path.c_str(), not_a_library.path + ": file too short"},
      {QX_PROBE_NO_DEFINITION,
       std::string(QX_PROBE_NO_DEFINITION) + " publishes no usable module definition"},
      {QX_PROBE_NO_HEAP, std::string(QX_PROBE_NO_HEAP) + ": the module's LibMain refused the load"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path == nullptr ? "null" : c.path);
    EXPECT_EQ(QxLoadLibraryCopy(c.path), 0);
    const std::string reason = QxLoaderError();
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    EXPECT_EQ(reason.find("/proc/"), std::string::npos) << reason;
  }
  EXPECT_EQ(open_descriptors(), descriptors);
  const uint16_t loaded = QxLoadLibraryCopy(QX_PROBE_MODULE);
  ASSERT_NE(loaded, 0);
  EXPECT_STREQ(QxLoaderError(), "") << "a copy that loaded clears the reason";
  FreeLibrary(loaded);
}

}  // namespace
