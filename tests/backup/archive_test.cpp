/*
 * Checks createTarGz, scanTarGz and extractTarGz against GNU tar, gzip, sha256sum and Python's
 * tarfile, run through a shell on files in a temporary directory. The usual path is to build a
 * source tree, archive it, then list or unpack the result with the foreign tool and compare, so
 * that a mistake shared by our writer and reader still shows. BuildTree, kBase and ExpectedNames
 * form one fixture: the list holds what BuildTree creates under kBase, in archive order, and tests
 * index into it. Later tests feed the reader archives made elsewhere, including damaged ones and
 * ones with names or members it has to refuse.
 */
#include "backup/archive.hpp"
#include "backup/parallel_gzip.hpp"
#include "base/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/sha256.hpp"
#include "base/strings.hpp"
#include "fakes/fakes.hpp"
#include "test_util.hpp"

namespace qor::backup {
namespace {

using testing::Bash;
using testing::ModeOf;
using testing::PutFile;
using testing::Q;
using testing::Slurp;
using testing::TempDir;

// Acts on a symbolic link itself rather than on its target, because of AT_SYMLINK_NOFOLLOW.
void SetMtime(const std::string& path, time_t sec, long nsec) {
  // utimensat takes the access time first and the modification time second; both get the same
  // value here.
  timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// One header of an uncompressed tar stream.
struct RawHeader {
  // At most 100 bytes from offset 0. A name that fills the field has no terminating NUL, hence the
  // bounded strnlen.
  std::string name;
  // Leading directories, at most 155 bytes from offset 345. A reader puts a slash between it and
  // the name; it stays empty when the name field is enough.
  std::string prefix;
  // '0' is a regular file, '5' a directory, 'x' a pax extended header that describes the entry
  // after it.
  char type;
  // Eight bytes: "ustar", a NUL and the version "00". They are copied by length because the NUL
  // would end a C string.
  std::string magic;
  std::string body;  // content of pax extended headers
};

// Steps from header to header through 512-byte blocks and jumps over the contents. It reads sizes
// as plain octal and does not apply pax records to the entries that follow them, so the headers
// come out as they are stored.
std::vector<RawHeader> ScanTar(const std::string& tar) {
  std::vector<RawHeader> out;
  size_t off = 0;
  while (off + 512 <= tar.size()) {
    const char* b = tar.data() + off;
    // Zero blocks end a tar stream, and a header with a name in its name field cannot begin with
    // NUL.
    if (b[0] == '\0') break;
    RawHeader h;
    h.name = std::string(b, strnlen(b, 100));
    h.prefix = std::string(b + 345, strnlen(b + 345, 155));
    h.type = b[156];
    h.magic = std::string(b + 257, 8);
    // The size is 11 octal digits followed by a terminator, which is left out. "00000011610" gives
    // 5000.
    size_t size = std::stoul(std::string(b + 124, 11), nullptr, 8);
    if (h.type == 'x') h.body = tar.substr(off + 512, size);
    out.push_back(h);
    // Contents are padded to whole blocks. For 5000 bytes, 5511 / 512 is 10, so the step is 512 +
    // 5120 = 5632; for an empty file it is the header alone.
    off += 512 + (size + 511) / 512 * 512;
  }
  return out;
}

// One path component of 124 bytes. The name field holds 100, and ustar may divide a path only at a
// slash.
const std::string kLongFile = std::string(120, 'L') + ".txt";  // no ustar split possible
// The path to file.bin is 131 bytes, too long for the name field, but it divides into a prefix of
// 26 + 6 + 90 = 122 bytes and a name of 8.
const std::string kSplitDir = std::string(90, 'd');            // fits ustar's prefix field
const std::string kBase = "qor-backup-20260217-120000";

// A tree that exercises ordering, modes, times and long names.
void BuildTree(const std::string& root) {
  // Mode 0640 differs from the other files' on purpose: the listing test looks for exactly these
  // bits.
  PutFile(root + "/config/qor.yml", "version: \"1\"\n", 0640);
  PutFile(root + "/config/docker-compose-manager.yml", "services: {}\n");
  PutFile(root + "/config/traefik/config/dynamic.yml", "http: {}\n");
  // B, a/x and a.b pin the order. Upper case sorts before lower case, and a/x comes before a.b
  // although '.' is a smaller byte than '/', so entries follow a walk by directory and not a sort
  // of full paths.
  PutFile(root + "/B", "upper\n");
  PutFile(root + "/a/x", "in a\n");
  PutFile(root + "/a.b", "dotted\n");
  PutFile(root + "/deep/" + kLongFile, std::string(5000, 'z'));
  // The length 9 is needed: without it the string would end at the leading NUL and the file would
  // be empty.
  PutFile(root + "/long/" + kSplitDir + "/file.bin", std::string("\0\1\2binary", 9));
  (void)base::MkdirAll(root + "/empty", 0750);
  ::chmod((root + "/empty").c_str(), 0750);
  // The extra 0.6 s tells cutting from rounding: a rounded time would end in :21 instead of :20.
  SetMtime(root + "/config/qor.yml", 1700000000, 600000000);
}

// Directories carry no trailing slash. Tests use positions 0 (top directory), 7 (config/qor.yml)
// and 13 (empty), so a new entry in BuildTree has to be added here in its place and may shift
// those numbers.
std::vector<std::string> ExpectedNames() {
  return {kBase,
          kBase + "/B",
          kBase + "/a",
          kBase + "/a/x",
          kBase + "/a.b",
          kBase + "/config",
          kBase + "/config/docker-compose-manager.yml",
          kBase + "/config/qor.yml",
          kBase + "/config/traefik",
          kBase + "/config/traefik/config",
          kBase + "/config/traefik/config/dynamic.yml",
          kBase + "/deep",
          kBase + "/deep/" + kLongFile,
          kBase + "/empty",
          kBase + "/long",
          kBase + "/long/" + kSplitDir,
          kBase + "/long/" + kSplitDir + "/file.bin"};
}

TEST(CreateTarGz, GnuTarListsAndExtractsExactlyTheLayout) {
  TempDir t;
  BuildTree(t / "src");
  (void)base::MkdirAll(t / "out", 0755);
  // The archive is written beside the source tree, not inside it, so it cannot become one of its
  // own entries.
  std::string archive = t / "out/" + kBase + ".tar.gz";
  ASSERT_TRUE(createTarGz(archive, t / "src", kBase)) << "createTarGz";

  auto list = Bash("tar -tzf " + Q(archive));
  ASSERT_TRUE(list.ok()) << list.err;
  // Comparing whole lists catches a missing, an additional and a misplaced entry alike.
  EXPECT_EQ(base::SplitLines(list.out), ExpectedNames());

  // Types, modes and the whole-second modification time from each entry's own metadata.
  auto verbose = Bash("TZ=UTC tar --numeric-owner --full-time -tvzf " + Q(archive));
  ASSERT_TRUE(verbose.ok()) << verbose.err;
  auto lines = base::SplitLines(verbose.out);
  // Fatal on a mismatch, because the checks below index into the lines.
  ASSERT_EQ(lines.size(), ExpectedNames().size());
  EXPECT_EQ(lines[0].substr(0, 10), "drwxr-xr-x") << lines[0];
  EXPECT_EQ(lines[7].substr(0, 10), "-rw-r-----") << lines[7];
  // Owner and group are the numeric ids of whoever runs the test, so this expects root.
  EXPECT_NE(lines[7].find(" 0/0 "), std::string::npos) << lines[7];
  // 1700000000 is 22:13:20 UTC on that day; the fraction set by BuildTree is dropped.
  EXPECT_NE(lines[7].find("2023-11-14 22:13:20 " + kBase + "/config/qor.yml"), std::string::npos)
      << "mtime cut to the second, never later than the file's: " << lines[7];
  EXPECT_EQ(lines[13].substr(0, 10), "drwxr-x---") << lines[13];

  // tar -C needs an existing directory, hence the mkdir. diff -r compares names and contents but
  // neither modes nor times, which is why those are checked from the listing above.
  auto x = Bash("mkdir " + Q(t / "gnu") + " && tar -C " + Q(t / "gnu") + " -xzf " + Q(archive) + " && diff -r " +
                Q(t / "src") + " " + Q(t / "gnu/" + kBase));
  EXPECT_TRUE(x.ok()) << x.out << x.err;

  auto integrity = Bash("gzip -t " + Q(archive));
  EXPECT_TRUE(integrity.ok()) << integrity.err;
  // No mode was passed, so this is the default: readable by the owner alone.
  EXPECT_EQ(ModeOf(archive), 0600);
  // -A also shows dot files, so a hidden temporary file would be seen.
  auto dir = Bash("ls -A " + Q(t / "out"));
  EXPECT_EQ(dir.out, kBase + ".tar.gz\n") << "no temporary file left behind";
}

// Reads the raw headers, since a listing by tar hides whether a name came from the name field, the
// prefix field or a pax record.
TEST(CreateTarGz, UstarHeadersWithPaxOnlyWhereUstarCannotHoldTheName) {
  TempDir t;
  BuildTree(t / "src");
  std::string archive = t / "a.tar.gz";
  ASSERT_TRUE(createTarGz(archive, t / "src", kBase));
  auto raw = Bash("gzip -dc " + Q(archive) + " > " + Q(t / "a.tar"));
  ASSERT_TRUE(raw.ok()) << raw.err;
  auto headers = ScanTar(Slurp(t / "a.tar"));
  // 17 entries plus one extended header, the one for kLongFile.
  ASSERT_EQ(headers.size(), ExpectedNames().size() + 1);
  int pax = 0;
  for (const auto& h : headers) {
    // The literal is written in two pieces because "\000" in one piece would be read as a single
    // octal escape. The length 8 keeps the NUL inside the string.
    EXPECT_EQ(h.magic, std::string("ustar\0"
                                   "00",
                                   8))
        << h.name;
    EXPECT_TRUE(h.type == '0' || h.type == '5' || h.type == 'x') << h.name;
    // The empty() test comes first because back() on an empty string is undefined.
    EXPECT_TRUE(h.name.empty() || h.name.back() != '/') << "no trailing slash: " << h.name;
    // rfind with position 0 can match only at the start, so this is a test for a leading "./".
    EXPECT_NE(h.name.rfind("./", 0), 0u) << h.name;
    if (h.type == 'x') {
      ++pax;
      // A pax record reads "length path=value" and a newline. Matching from the space to the
      // newline pins the whole value, not just a part of it.
      EXPECT_NE(h.body.find(" path=" + kBase + "/deep/" + kLongFile + "\n"), std::string::npos) << h.body;
      // Reading a file can change its access time, so such records could make two archives of an
      // unchanged tree differ.
      EXPECT_EQ(h.body.find("atime"), std::string::npos);
      EXPECT_EQ(h.body.find("ctime"), std::string::npos);
    }
  }
  EXPECT_EQ(pax, 1) << "only the name that ustar cannot split needs an extended header";
  // The splittable long name uses ustar's prefix field instead.
  bool split = false;
  for (const auto& h : headers) {
    // The slash between prefix and name is implied by the format and stored in neither field.
    if (h.prefix == kBase + "/long/" + kSplitDir && h.name == "file.bin") split = true;
  }
  EXPECT_TRUE(split);
}

// The owner fields of a ustar header hold seven octal digits, at most 2097151. Larger ids need a
// pax record, and the second file needs one for its name as well.
TEST(CreateTarGz, LargeIdsAndNonAsciiNamesTravelInPaxRecords) {
  TempDir t;
  PutFile(t / "src/cafe\xc3\xa9.txt", "x");
  // Giving a file to another user needs root; without it the test stops here.
  ASSERT_EQ(::chown((t / "src/cafe\xc3\xa9.txt").c_str(), 3000000, 4000000), 0);
  // A name ustar cannot hold (no slash to split it at) on a file with a large owner id.
  const std::string longName = std::string(200, 'n') + ".log";
  PutFile(t / "src/" + longName, "long");
  // 2097152 is 8 to the 7th power, the first id that no longer fits in seven octal digits.
  ASSERT_EQ(::chown((t / "src/" + longName).c_str(), 2097152, 2097153), 0);
  std::string archive = t / "a.tar.gz";
  ASSERT_TRUE(createTarGz(archive, t / "src", "b"));
  auto v = Bash("tar --numeric-owner -tvzf " + Q(archive));
  ASSERT_TRUE(v.ok()) << v.err;
  auto lines = base::SplitLines(v.out);
  // The top directory b and the two files, 'c' before 'n'.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("3000000/4000000"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("b/cafe\xc3\xa9.txt"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("2097152/2097153"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find(" b/" + longName), std::string::npos) << lines[2];
  EXPECT_EQ(Bash("tar -xzOf " + Q(archive) + " " + Q("b/" + longName)).out, "long");

  // Our own reader takes the same names back.
  auto scan = scanTarGz(archive, "none");
  ASSERT_TRUE(scan) << scan.error().message();
  ASSERT_EQ(scan->files.size(), 2u);
  // The scan gives names relative to the top directory, so "b/" is gone; extraction below keeps
  // it.
  EXPECT_EQ(scan->files[0].name, "cafe\xc3\xa9.txt");
  EXPECT_EQ(scan->files[1].name, longName);
  ASSERT_TRUE(extractTarGz(archive, t / "x"));
  EXPECT_EQ(Slurp(t / "x/b/" + longName), "long");
}

TEST(CreateTarGz, FailureKeepsThePreviousArchiveAndLeavesNoPartialFile) {
  TempDir t;
  std::string archive = t / "out/x.tar.gz";
  PutFile(archive, "previous complete archive", 0644);
  // The source does not exist, so the call fails after a complete archive already stood at the
  // destination. That one has to stay byte for byte.
  auto st = createTarGz(archive, t / "missing", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(Slurp(archive), "previous complete archive");
  EXPECT_EQ(Bash("ls -A " + Q(t / "out")).out, "x.tar.gz\n");

  PutFile(t / "src/f", "new");
  // The same call with a valid source replaces the old file, which shows that the failure above
  // left nothing in its way.
  ASSERT_TRUE(createTarGz(archive, t / "src", "x"));
  EXPECT_EQ(ModeOf(archive), 0600) << "the replacement has the archive mode, not the old file's";
  EXPECT_EQ(Bash("tar -xzOf " + Q(archive) + " x/f").out, "new");
  EXPECT_EQ(Bash("ls -A " + Q(t / "out")).out, "x.tar.gz\n");
}

TEST(CreateTarGz, NoTimeStampInTheFuture) {
  TempDir t;
  PutFile(t / "src/fresh", "just written");
  // The current second plus 0.999999999 s lies in the future. The writer has to cut the fraction;
  // rounding up would store a time that has not come yet.
  SetMtime(t / "src/fresh", ::time(nullptr), 999999999);
  ASSERT_TRUE(createTarGz(t / "a.tar.gz", t / "src", "a"));
  auto x = Bash("mkdir " + Q(t / "x") + " && tar -C " + Q(t / "x") + " -xzf " + Q(t / "a.tar.gz"));
  ASSERT_TRUE(x.ok()) << x.err;
  // tar only warns about future times and still exits with 0, so the error output must be checked
  // too.
  EXPECT_EQ(x.err, "") << "GNU tar finds no time stamp in the future";
}

// Sizes around the compressor's 128 KiB blocks, text and random data.
void BuildMixedTree(const std::string& root) {
  // 131072 is 128 KiB, taken with one byte less and one more. 400000 is three such blocks and 6784
  // bytes, and 0 and 1 are the smallest cases.
  for (size_t n : {size_t{0}, size_t{1}, size_t{131071}, size_t{131072}, size_t{131073}, size_t{400000}}) {
    // The running length in each line keeps the lines from being identical. The loop may overshoot
    // by part of a line, which substr cuts off below; for 0 it does not run at all.
    std::string text;
    while (text.size() < n) text += "linha de log " + std::to_string(text.size()) + ": requisicao processada\n";
    PutFile(root + "/text/" + std::to_string(n), text.substr(0, n));
  }
  auto r = Bash("mkdir -p " + Q(root + "/random") + " && head -c 1500000 /dev/urandom > " + Q(root + "/random/r1") +
                " && head -c 70000 /dev/urandom > " + Q(root + "/random/r2"));
  // In a helper a fatal assertion leaves only the helper; the calling test goes on.
  ASSERT_TRUE(r.ok()) << r.err;
}

// The parameter is the number of compressor threads.
class ParallelGzip : public ::testing::TestWithParam<unsigned> {};

TEST_P(ParallelGzip, OutputIsOneStandardStreamThatGzipAndTarRead) {
  TempDir t;
  BuildMixedTree(t / "src");
  std::string archive = t / "p.tar.gz";
  CreateOptions opts;
  opts.threads = GetParam();
  ASSERT_TRUE(createTarGz(archive, t / "src", "p", opts));
  auto test = Bash("gzip -tv " + Q(archive) + " 2>&1");
  EXPECT_TRUE(test.ok()) << test.out;
  // One member: the length in the trailer is that of the whole tar stream.
  auto len = Bash("gzip -dc " + Q(archive) + " | wc -c");
  // The last four bytes of a gzip member hold its uncompressed length, modulo 2^32. With several
  // members they would cover just the last one and differ from the count of all bytes.
  auto trailer = Bash("tail -c 4 " + Q(archive) + " | od -An -tu4");
  // wc and od may pad their numbers with spaces.
  EXPECT_EQ(base::TrimSpace(len.out), base::TrimSpace(trailer.out));
  auto x = Bash("mkdir " + Q(t / "gnu") + " && tar -C " + Q(t / "gnu") + " -xzf " + Q(archive) + " && diff -r " +
                Q(t / "src") + " " + Q(t / "gnu/p"));
  EXPECT_TRUE(x.ok()) << x.out << x.err;
  ASSERT_TRUE(extractTarGz(archive, t / "ours"));
  auto d = Bash("diff -r " + Q(t / "src") + " " + Q(t / "ours/p"));
  EXPECT_TRUE(d.ok()) << d.out;
}

INSTANTIATE_TEST_SUITE_P(Threads, ParallelGzip, ::testing::Values(1u, 2u, 4u));

// Random bytes (a file already compressed or encrypted) are stored, not
// deflated for nothing, at next to no cost in size; text and base64 are
// still compressed. gzip reads each back exactly.
TEST(ParallelGzipBlocks, OnlyRandomLookingDataGoesOutStored) {
  TempDir t;
  std::string text;
  while (text.size() < 1500000) text += "linha de log " + std::to_string(text.size()) + ": requisicao processada\n";
  PutFile(t / "text", text);
  ASSERT_TRUE(Bash("head -c 1500000 /dev/urandom > " + Q(t / "random")).ok());
  // Base64 turns 3 bytes into 4 characters, so 1125000 bytes give 1500000, the size of the other
  // inputs. -w0 prevents line breaks.
  ASSERT_TRUE(Bash("head -c 1125000 /dev/urandom | base64 -w0 > " + Q(t / "base64")).ok());
  const struct {
    const char* name;
    double most;  // compressed size / input size, at most
    // The lower bound shows which way was taken. A base64 character carries 6 bits in 8, so
    // deflate gets near 0.75; stored data never gets below 1.0.
    double least;
  } cases[] = {{"text", 0.2, 0.0}, {"base64", 0.8, 0.7}, {"random", 1.001, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = t / c.name;
    const std::string out = in + ".gz";
    {
      // The inner block closes the descriptor before the output is measured and read back.
      base::UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      ASSERT_TRUE(fd.valid());
      // Qualified because the test fixture above has the same name and would be found first.
      backup::ParallelGzip gz(fd.get(), out, 2);
      const auto data = base::ReadFile(in).value();
      ASSERT_TRUE(gz.write(data.data(), data.size()));
      ASSERT_TRUE(gz.finish());
    }
    // The text input is longer than 1500000 by less than one line, which does not matter for a
    // bound of 0.2.
    const double ratio = static_cast<double>(base::ReadFile(out).value().size()) / 1500000.0;
    EXPECT_LE(ratio, c.most);
    EXPECT_GE(ratio, c.least);
    auto same = Bash("gzip -dc " + Q(out) + " | cmp - " + Q(in));
    EXPECT_TRUE(same.ok()) << same.out << same.err;
  }
}

TEST(CreateTarGz, NoReplaceKeepsAnArchiveAlreadyThere) {
  TempDir t;
  PutFile(t / "src/f", "new");
  PutFile(t / "out/x.tar.gz", "the first archive", 0600);
  CreateOptions opts;
  opts.no_replace = true;
  auto st = createTarGz(t / "out/x.tar.gz", t / "src", "x", opts);
  ASSERT_FALSE(st);
  // The refusal has its own error value, so a caller can tell a taken name from other failures.
  EXPECT_TRUE(st.error().Is(ArchiveExists())) << st.error().message();
  EXPECT_EQ(Slurp(t / "out/x.tar.gz"), "the first archive");
  EXPECT_EQ(Bash("ls -A " + Q(t / "out")).out, "x.tar.gz\n");
  // With a free name the same option lets the archive through.
  ASSERT_TRUE(createTarGz(t / "out/y.tar.gz", t / "src", "y", opts));
}

TEST(ScanTarGz, DigestsEveryFileAndKeepsTheFinalEntry) {
  TempDir t;
  BuildTree(t / "src");
  CreateOptions opts;
  opts.final_name = "list.txt";
  std::vector<FileDigest> seen;
  // The writer calls this with the digests of the files it archived and stores the returned text
  // as the entry named by final_name. The lambda fills seen by reference, so seen has to outlive
  // createTarGz.
  opts.final_text = [&](const std::vector<FileDigest>& files) {
    seen = files;
    return std::string("files: ") + std::to_string(files.size()) + "\n";
  };
  ASSERT_TRUE(createTarGz(t / "a.tar.gz", t / "src", kBase, opts));
  auto scan = scanTarGz(t / "a.tar.gz", "list.txt");
  ASSERT_TRUE(scan) << scan.error().message();
  EXPECT_EQ(scan->top, kBase);
  ASSERT_TRUE(scan->final);
  // The eight regular files of BuildTree; directories and the final entry itself are not counted.
  EXPECT_EQ(*scan->final, "files: 8\n");
  ASSERT_EQ(scan->files.size(), 8u);
  ASSERT_EQ(seen.size(), 8u);
  uint64_t total = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(scan->files[i].name, seen[i].name);
    EXPECT_EQ(scan->files[i].sha256, seen[i].sha256);
    // An independent digest of the source file. The names are relative to the top directory, so
    // they also work under src.
    auto sum = Bash("sha256sum " + Q(t / "src/" + seen[i].name) + " | cut -d' ' -f1");
    EXPECT_EQ(seen[i].sha256 + "\n", sum.out) << seen[i].name;
    total += seen[i].size;
  }
  // The 9 is the length of "files: 8" with its newline: the final entry counts towards the total
  // although it is missing from files.
  EXPECT_EQ(scan->total_bytes, total + 9);
  EXPECT_NE(std::find(scan->dirs.begin(), scan->dirs.end(), "empty"), scan->dirs.end());

  // Bytes after the end of the gzip stream are found too.
  ASSERT_TRUE(
      Bash("cp " + Q(t / "a.tar.gz") + " " + Q(t / "b.tar.gz") + " && printf 'junk' >> " + Q(t / "b.tar.gz")).ok());
  // Both readers must go on to the end of the file; stopping at the end of the tar data would miss
  // the added bytes.
  EXPECT_FALSE(scanTarGz(t / "b.tar.gz", "list.txt"));
  EXPECT_FALSE(extractTarGz(t / "b.tar.gz", t / "b"));
}

TEST(CreateTarGz, ArchiveModeIsTheCallersChoice) {
  TempDir t;
  PutFile(t / "src/f", "x");
  // The fourth argument is a plain mode here, in place of the options used elsewhere.
  ASSERT_TRUE(createTarGz(t / "s.tar.gz", t / "src", "s", 0644));
  EXPECT_EQ(ModeOf(t / "s.tar.gz"), 0644);
}

TEST(ExtractTarGz, RoundTripRestoresContentAndDirectoryModes) {
  TempDir t;
  BuildTree(t / "src");
  ASSERT_TRUE(createTarGz(t / "a.tar.gz", t / "src", kBase));
  ASSERT_TRUE(extractTarGz(t / "a.tar.gz", t / "dst"));
  auto d = Bash("diff -r " + Q(t / "src") + " " + Q(t / "dst/" + kBase));
  EXPECT_TRUE(d.ok()) << d.out;
  // Extraction takes write permission from group and others. 0750 grants neither, so the mode
  // comes out unchanged.
  EXPECT_EQ(ModeOf(t / "dst/" + kBase + "/empty"), 0750 & ~022);
}

// The parameter is the option text for GNU tar.
class ExtractGnuTar : public ::testing::TestWithParam<std::string> {};

TEST_P(ExtractGnuTar, ReadsArchivesThatGnuTarWrote) {
  TempDir t;
  BuildTree(t / "src/" + kBase);
  // The parameter is not quoted, so that "--format=posix --sparse" reaches tar as two options.
  auto mk = Bash("tar -C " + Q(t / "src") + " " + GetParam() + " -czf " + Q(t / "g.tar.gz") + " " + kBase);
  ASSERT_TRUE(mk.ok()) << mk.err;
  ASSERT_TRUE(extractTarGz(t / "g.tar.gz", t / "dst"));
  auto d = Bash("diff -r " + Q(t / "src/" + kBase) + " " + Q(t / "dst/" + kBase));
  EXPECT_TRUE(d.ok()) << d.out;
}

// --sparse changes only members with holes. BuildTree writes its files in full, so this archive is
// readable, unlike those in SparseMembersAreRefusedAtOnce.
INSTANTIATE_TEST_SUITE_P(Formats, ExtractGnuTar,
                         ::testing::Values("--format=gnu", "--format=pax", "--format=posix --sparse"));

// Archiving "." stores names such as "./sub/f" with no top directory, and the files have to land
// directly in the destination.
TEST(ExtractTarGz, ReadsDotSlashNames) {
  TempDir t;
  PutFile(t / "src/sub/f", "dot");
  ASSERT_TRUE(Bash("tar -C " + Q(t / "src") + " -czf " + Q(t / "d.tar.gz") + " .").ok());
  ASSERT_TRUE(extractTarGz(t / "d.tar.gz", t / "dst"));
  EXPECT_EQ(Slurp(t / "dst/sub/f"), "dot");
}

// Hostile archives are written with Python's tarfile, which stores names as given.
std::string MakeTar(const TempDir& t, const std::string& body) {
  // Defines f for files, d for directories and l for links, devices and pipes. The body is pasted
  // in at top level, so it must be unindented Python with one statement per line.
  std::string script =
      "import io, tarfile, sys\n"
      "tf = tarfile.open(sys.argv[1], 'w:gz', format=tarfile.PAX_FORMAT)\n"
      "def f(name, data=b'x'):\n"
      "    i = tarfile.TarInfo(name); i.size = len(data); tf.addfile(i, io.BytesIO(data))\n"
      "def d(name):\n"
      "    i = tarfile.TarInfo(name); i.type = tarfile.DIRTYPE; i.mode = 0o755; tf.addfile(i)\n"
      "def l(name, target, kind):\n"
      "    i = tarfile.TarInfo(name); i.type = kind; i.linkname = target; tf.addfile(i)\n" +
      body + "\ntf.close()\n";
  PutFile(t / "mk.py", script);
  std::string out = t / "h.tar.gz";
  auto r = Bash("/usr/bin/python3 " + Q(t / "mk.py") + " " + Q(out));
  // Not fatal, since gtest's ASSERT macros cannot be used in a function that returns a value.
  EXPECT_TRUE(r.ok()) << r.err;
  return out;
}

struct Hostile {
  // Becomes the suffix of the test's name, so it is limited to letters, digits and underscores.
  const char* label;
  const char* body;
  const char* entry;  // named in the refusal
};

class ExtractRefuses : public ::testing::TestWithParam<Hostile> {};

TEST_P(ExtractRefuses, NamesThatLeaveTheDestination) {
  TempDir t;
  std::string archive = MakeTar(t, GetParam().body);
  // Two cases use siblings whose names begin with "restore-tmp". A check that merely compares the
  // start of the path would accept them.
  std::string dest = t / "restore-tmp";
  auto st = extractTarGz(archive, dest);
  ASSERT_FALSE(st);
  // The message carries the name as stored, not resolved. tarfile ends directory names with a
  // slash, hence the slash in the sibling_dir case.
  EXPECT_EQ(st.error().message(), std::string("path traversal detectado: ") + GetParam().entry);
  EXPECT_FALSE(base::PathExists(t / "evil"));
  EXPECT_FALSE(base::PathExists(t / "restore-tmp-evil"));
  EXPECT_FALSE(base::PathExists(t / "restore-tmpevil"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtractRefuses,
                         ::testing::Values(Hostile{"dotdot", "f('ok')\nf('../evil')", "../evil"},
                                           Hostile{"inner", "f('a/../../evil/x')", "a/../../evil/x"},
                                           Hostile{"sibling", "f('../restore-tmp-evil/x')", "../restore-tmp-evil/x"},
                                           Hostile{"sibling_dir", "d('../restore-tmpevil')", "../restore-tmpevil/"}),
                         [](const auto& p) { return std::string(p.param.label); });

// The leading slash is dropped and the rest is placed below the destination, so /tmp/x/evil
// becomes dst/tmp/x/evil.
TEST(ExtractTarGz, AbsoluteNamesStayInside) {
  TempDir t;
  std::string archive = MakeTar(t, "f('" + t.path() + "/evil', b'abs')");
  ASSERT_TRUE(extractTarGz(archive, t / "dst"));
  EXPECT_FALSE(base::PathExists(t / "evil"));
  EXPECT_EQ(Slurp(t / "dst" + t.path() + "/evil"), "abs");
}

TEST(ExtractTarGz, LinksAndDevicesAreSkipped) {
  TempDir t;
  PutFile(t / "outside/secret", "keep");
  // The order matters: the link comes first, then a file below its name. Had the link been
  // created, that write would go through it and change outside/secret.
  std::string archive = MakeTar(t, "l('sym', '" + t.path() +
                                       "/outside', tarfile.SYMTYPE)\n"
                                       "f('sym/secret', b'overwritten')\n"
                                       "l('hard', '" +
                                       t.path() +
                                       "/outside/secret', tarfile.LNKTYPE)\n"
                                       "l('dev', '', tarfile.CHRTYPE)\n"
                                       "l('fifo', '', tarfile.FIFOTYPE)\n"
                                       "f('plain', b'ok')");
  ASSERT_TRUE(extractTarGz(archive, t / "dst"));
  EXPECT_EQ(Slurp(t / "outside/secret"), "keep");
  struct stat st {};
  // lstat, because stat would follow a link and report the directory behind it.
  ASSERT_EQ(::lstat((t / "dst/sym").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode)) << "the link was not created; its name became a plain directory";
  EXPECT_EQ(Slurp(t / "dst/sym/secret"), "overwritten");
  EXPECT_FALSE(base::PathExists(t / "dst/hard"));
  EXPECT_FALSE(base::PathExists(t / "dst/dev"));
  EXPECT_FALSE(base::PathExists(t / "dst/fifo"));
  EXPECT_EQ(Slurp(t / "dst/plain"), "ok");
}

TEST(ExtractTarGz, TruncatedOrCorruptStreamsFail) {
  TempDir t;
  PutFile(t / "src/big", std::string(200000, 'q') + "tail");
  ASSERT_TRUE(createTarGz(t / "a.tar.gz", t / "src", "a"));
  auto size = Slurp(t / "a.tar.gz").size();
  ASSERT_TRUE(
      Bash("head -c " + std::to_string(size / 2) + " " + Q(t / "a.tar.gz") + " > " + Q(t / "half.tar.gz")).ok());
  EXPECT_FALSE(extractTarGz(t / "half.tar.gz", t / "d1"));
  // A gzip trailer is 8 bytes, checksum and length. Cutting 4 leaves the compressed data whole, so
  // only a reader that insists on the trailer notices.
  ASSERT_TRUE(Bash("head -c " + std::to_string(size - 4) + " " + Q(t / "a.tar.gz") + " > " + Q(t / "cut.tar.gz")).ok());
  EXPECT_FALSE(extractTarGz(t / "cut.tar.gz", t / "d2")) << "a missing gzip trailer is an error";
  EXPECT_FALSE(extractTarGz(t / "missing.tar.gz", t / "d3"));
  PutFile(t / "junk.tar.gz", "this is not an archive");
  EXPECT_FALSE(extractTarGz(t / "junk.tar.gz", t / "d4"));
}

TEST(ExtractTarGz, UncompressedTarIsRefused) {
  TempDir t;
  PutFile(t / "src/f", "x");
  ASSERT_TRUE(Bash("tar -C " + Q(t / "src") + " -cf " + Q(t / "plain.tar") + " f").ok());
  auto st = extractTarGz(t / "plain.tar", t / "d");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("gzip"), std::string::npos) << st.error().message();
}

// Works on the text alone and touches no file. In "a/../../b" the first ".." cancels a and the
// second has nothing left to cancel, so "../b" remains; directly under the root it is dropped
// instead.
TEST(CleanPath, ResolvesLexically) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/a/b/../c", "/a/c"},
               {"/a//b/./c/", "/a/b/c"},
               {"/../x", "/x"},
               {"a/../../b", "../b"},
               {"", "."},
               {"/", "/"},
               {"/a/b/..", "/a"},
               {"./a", "a"}};
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

// A few hundred bytes of archive may declare a terabyte of holes: refused at
// once by the reader, never expanded.
TEST(ReadTarGz, SparseMembersAreRefusedAtOnce) {
  TempDir t;
  // truncate makes one hole of 1 TiB and printf adds a single byte after it. The two archives
  // describe such a member differently: GNU format with its own entry type, posix format with pax
  // records.
  ASSERT_TRUE(Bash("cd " + Q(t.path()) +
                   " && mkdir -p src/qor-backup-x && truncate -s 1T src/qor-backup-x/big && printf x >> "
                   "src/qor-backup-x/big && echo a > src/qor-backup-x/a"
                   " && tar -C src --sparse -czf gnu.tar.gz qor-backup-x"
                   " && tar -C src --sparse --format=posix -czf pax.tar.gz qor-backup-x")
                  .ok());
  for (const char* name : {"gnu.tar.gz", "pax.tar.gz"}) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(::stat((t / name).c_str(), &st), 0);
    EXPECT_LT(st.st_size, 4096) << "the archive itself is small";
    auto start = std::chrono::steady_clock::now();
    auto scan = scanTarGz(t / name, "manifest.json");
    ASSERT_FALSE(scan);
    EXPECT_NE(scan.error().message().find("membro esparso ou incompleto recusado: qor-backup-x/big"), std::string::npos)
        << scan.error().message();
    auto st2 = extractTarGz(t / name, t / "dst");
    ASSERT_FALSE(st2);
    EXPECT_NE(st2.error().message().find("membro esparso"), std::string::npos) << st2.error().message();
    // Covers the scan and the extraction together. Writing out a terabyte would take far longer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    struct stat big {};
    // Extraction may have created the file before it refused the member, but nothing may have been
    // written to it.
    if (::stat((t / "dst/qor-backup-x/big").c_str(), &big) == 0) {
      EXPECT_EQ(big.st_size, 0);
    }
  }
}

// What the writer reports having written is what a read of the archive
// finds, and its size and digest are the file's.
TEST(CreateTarGz, ReportsWhatItWrote) {
  TempDir t;
  PutFile(t / "src/a/one", "1");
  PutFile(t / "src/b/two", "22");
  (void)base::MkdirAll(t / "src/empty", 0755);
  // createTarGz fills this and sum through the pointers in the options, so both have to live until
  // it returns.
  ArchiveScan written;
  ArchiveSum sum;
  CreateOptions opts;
  opts.final_name = "list.txt";
  opts.final_text = [](const std::vector<FileDigest>& files) { return std::to_string(files.size()); };
  opts.written = &written;
  opts.sum = &sum;
  ASSERT_TRUE(createTarGz(t / "x.tar.gz", t / "src", "top", opts));
  auto scan = scanTarGz(t / "x.tar.gz", "list.txt");
  ASSERT_TRUE(scan) << scan.error().message();
  EXPECT_EQ(written.top, scan->top);
  EXPECT_EQ(written.dirs, scan->dirs);
  EXPECT_EQ(written.final, scan->final);
  EXPECT_EQ(written.final_index, scan->final_index);
  EXPECT_EQ(written.entries, scan->entries);
  EXPECT_EQ(written.total_bytes, scan->total_bytes);
  ASSERT_EQ(written.files.size(), scan->files.size());
  for (size_t i = 0; i < written.files.size(); ++i) {
    EXPECT_EQ(written.files[i].name, scan->files[i].name);
    EXPECT_EQ(written.files[i].sha256, scan->files[i].sha256);
  }
  // The digest and size of the compressed file itself, not of its contents.
  EXPECT_EQ(sum.sha256, base::FileSHA256(t / "x.tar.gz").value());
  EXPECT_EQ(sum.size, Slurp(t / "x.tar.gz").size());
}

}  // namespace
}  // namespace qor::backup
