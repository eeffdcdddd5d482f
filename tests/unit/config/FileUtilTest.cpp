// copy_file: content, permissions, the overwrite flag and failures that leave
// nothing behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "ConfigTestUtil.h"
#include "platform/FileUtil.h"

namespace {

using configtest::ReadFile;
using configtest::ScratchDir;
using configtest::WriteFile;
using Strings = std::vector<std::string>;

std::string BinaryContent() {
  std::string s;
  // i * 7 alone would repeat every 256 bytes; adding i / 251 shifts the pattern, so a block copied
  // twice or out of place changes the content. The first byte is already NUL, which would end a
  // copy that treats the data as text.
  for (int i = 0; i < 200 * 1024; ++i) s.push_back(static_cast<char>(i * 7 + i / 251));
  return s;  // holds NUL bytes and spans several read buffers
}

TEST(CopyFile, CopiesBytesAndPermissions) {
  ScratchDir dir;
  std::string from = dir.Path("from"), to = dir.Path("to");
  std::string content = BinaryContent();
  WriteFile(from, content);
  // WriteFile leaves the mode to the umask, so a distinct one is set here and must show up on the
  // copy.
  ASSERT_EQ(chmod(from.c_str(), 0640), 0);
  ASSERT_EQ(copy_file(from.c_str(), to.c_str(), 1), 0);
  EXPECT_EQ(ReadFile(to), content);
  struct stat st;
  ASSERT_EQ(stat(to.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The listing would also show a temporary file left beside the target.
  EXPECT_EQ(dir.List(), (Strings{"from", "to"}));
}

TEST(CopyFile, OverwriteFlag) {
  ScratchDir dir;
  std::string from = dir.Path("from"), to = dir.Path("to");
  WriteFile(from, "new");
  WriteFile(to, "old content");

  // errno is cleared first so that the value checked afterwards comes from this call and not from
  // an earlier one.
  errno = 0;
  EXPECT_EQ(copy_file(from.c_str(), to.c_str(), 0), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadFile(to), "old content");
  EXPECT_EQ(dir.List(), (Strings{"from", "to"}));

  // The new content is shorter than the old, 3 bytes against 11, so a target that was overwritten
  // without being cut would still end in old text.
  ASSERT_EQ(copy_file(from.c_str(), to.c_str(), 1), 0);
  EXPECT_EQ(ReadFile(to), "new");

  std::string fresh = dir.Path("fresh");
  // Without the flag a copy still succeeds when the target does not exist yet.
  ASSERT_EQ(copy_file(from.c_str(), fresh.c_str(), 0), 0);
  EXPECT_EQ(ReadFile(fresh), "new");
  EXPECT_EQ(dir.List(), (Strings{"fresh", "from", "to"}));
}

// Each failure returns -1 with the errno of its cause: a missing source, a missing target
// directory, a directory as the target and a directory as the source.
TEST(CopyFile, FailuresSetErrnoAndLeaveNothingBehind) {
  ScratchDir dir;
  std::string from = dir.Path("from");
  WriteFile(from, "data");

  errno = 0;
  EXPECT_EQ(copy_file(dir.Path("missing").c_str(), dir.Path("to").c_str(), 1), -1);
  EXPECT_EQ(errno, ENOENT);

  errno = 0;
  EXPECT_EQ(copy_file(from.c_str(), dir.Path("nodir/to").c_str(), 1), -1);
  EXPECT_EQ(errno, ENOENT);

  ASSERT_EQ(mkdir(dir.Path("sub").c_str(), 0700), 0);
  errno = 0;
  EXPECT_EQ(copy_file(from.c_str(), dir.Path("sub").c_str(), 1), -1);  // rename onto a directory
  EXPECT_EQ(errno, EISDIR);

  errno = 0;
  EXPECT_EQ(copy_file(dir.Path("sub").c_str(), dir.Path("to").c_str(), 1), -1);
  EXPECT_EQ(errno, EISDIR);

  // One listing at the end covers all four failures: neither a partial "to" nor a temporary file
  // may remain, and the next check looks for leftovers inside the directory that was used as a
  // target.
  EXPECT_EQ(dir.List(), (Strings{"from", "sub"}));
  EXPECT_TRUE(std::filesystem::is_empty(dir.Root() / "sub"));
}

TEST(CopyFile, TargetWithoutDirectoryIsWrittenInTheWorkingDirectory) {
  ScratchDir dir;
  WriteFile(dir.Path("from"), "data");
  std::string cwd = std::filesystem::current_path().string();
  ASSERT_EQ(chdir(dir.Root().c_str()), 0);
  // The result is kept and checked after the next chdir. The working directory belongs to the
  // whole process, and a failed assertion here would leave later tests in a directory that
  // ScratchDir removes.
  int nRv = copy_file("from", "to", 1);
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  EXPECT_EQ(nRv, 0);
  EXPECT_EQ(ReadFile(dir.Path("to")), "data");
  EXPECT_EQ(dir.List(), (Strings{"from", "to"}));
}

}  // namespace
