// The link reader and the keg walk on real Mach-O files built by clang and lld, checked against
// llvm-otool; what the linker cannot write is patched into a built file.
#include "sandbox/macho.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/run_process.hpp"
#include "support/temp_dir.hpp"

namespace corvinex::sandbox {
namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

// A path that cannot be opened yields an empty string rather than an error, since the iterator is
// at its end at once.
Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// An existing file is replaced whole. The stream is a temporary, so it is flushed and closed by
// the end of the statement and the next reader sees all the bytes.
void write_bytes(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Reads in host byte order, which matches the little-endian thin files built here only on a
// little-endian host. There is no bounds check: the caller must keep at + 4 within the string. The
// memcpy makes unaligned offsets fine.
std::uint32_t get32(const Bytes& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  std::memcpy(b.data() + at, &v, 4);
}
// Fat headers are big-endian whatever the slices hold, so the bytes are placed by shifting and not
// by memcpy: 0xCAFEBABE is stored as CA FE BA BE.
void put_be32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
// The high half goes first, which keeps the whole eight bytes big-endian.
void put_be64(Bytes& b, std::size_t at, std::uint64_t v) {
  put_be32(b, at, static_cast<std::uint32_t>(v >> 32));
  put_be32(b, at + 4, static_cast<std::uint32_t>(v));
}

// The offsets of a thin 64-bit file's load commands.
std::vector<std::size_t> command_offsets(const Bytes& b) {
  std::vector<std::size_t> out;
  // The 64-bit Mach-O header takes 32 bytes and the first command follows it directly.
  std::size_t p = 32;
  // Offset 16 holds the command count, and each command gives its own size in its second word.
  // Both are believed as they stand, so this may be called only on well-formed files, before any
  // header field is patched.
  for (std::uint32_t n = 0; n < get32(b, 16); ++n) {
    out.push_back(p);
    p += get32(b, p + 4);
  }
  return out;
}

// A fat file: each slice placed after the table, 8-byte aligned; `table` lists which slice each entry names.
Bytes fat(bool wide, const std::vector<Bytes>& slices, const std::vector<std::size_t>& table,
          std::optional<std::uint32_t> declared = std::nullopt) {
  // A table entry takes 20 bytes with 32-bit offsets and 32 bytes with 64-bit ones, after an
  // 8-byte header. Three narrow entries end at byte 68, so the first slice then starts at 72.
  const std::size_t entry = wide ? 32 : 20;
  Bytes out(8 + table.size() * entry, '\0');
  put_be32(out, 0, wide ? 0xCAFEBABF : 0xCAFEBABE);
  // `declared` lets the header's count disagree with the entries really written: 5 with an empty
  // table gives a file of just 8 bytes.
  put_be32(out, 4, declared.value_or(static_cast<std::uint32_t>(table.size())));
  // Indexed by slice, not by table entry, so entries that name the same slice share one offset and
  // the slice is stored once.
  std::vector<std::uint64_t> offsets;
  for (const auto& slice : slices) {
    while (out.size() % 8) out += '\0';
    offsets.push_back(out.size());
    out += slice;
  }
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Past the 8-byte file header, the offset field sits 8 bytes into its entry, behind the CPU
    // type and subtype; for entry 0 that is byte 16. The other fields, the slice size among them,
    // stay zero.
    std::size_t at = 8 + i * entry + 8;
    if (wide) {
      put_be64(out, at, offsets[table[i]]);
    } else {
      put_be32(out, at, static_cast<std::uint32_t>(offsets[table[i]]));
    }
  }
  return out;
}

// A thin 64-bit file written byte by byte: one LC_LOAD_DYLIB per name, then one LC_RPATH per rpath.
Bytes synthetic(const std::vector<std::string>& names, const std::vector<std::string>& rpaths) {
  Bytes commands;
  // Builds one command: a fixed part of `name_offset` bytes, then the text with its NUL, padded to
  // a multiple of 8. "@rpath/lib0.dylib" has 17 characters, so its command is 24 + 17 + 1 = 42
  // bytes, padded to 48. The size can be stored only after the padding is known.
  auto add = [&](std::uint32_t cmd, std::uint32_t name_offset, const std::string& text) {
    Bytes c(name_offset, '\0');
    c += text;
    c += '\0';
    while (c.size() % 8) c += '\0';
    put32(c, 0, cmd);
    put32(c, 4, static_cast<std::uint32_t>(c.size()));
    put32(c, 8, name_offset);
    commands += c;
  };
  // The fixed part of a dylib command is 24 bytes and that of an rpath command 12; the text starts
  // right behind it.
  for (const auto& name : names) add(0xC, 24, name);
  for (const auto& rpath : rpaths) add(0x8000001C, 12, rpath);
  // The header is filled with the 64-bit magic, the arm64 CPU type, file type 2 (executable), the
  // number of commands and their total size in bytes. The fields not set here stay zero.
  Bytes out(32, '\0');
  put32(out, 0, 0xFEEDFACF);
  put32(out, 4, 0x0100000C);
  put32(out, 12, 2);
  put32(out, 16, static_cast<std::uint32_t>(names.size() + rpaths.size()));
  put32(out, 20, static_cast<std::uint32_t>(commands.size()));
  return out + commands;
}

bool tools_present() {
  for (const char* tool : {"/usr/bin/clang-14", "/usr/bin/ld64.lld-14", "/usr/bin/llvm-otool-14"})
    if (!fs::exists(tool)) return false;
  return true;
}

// ASSERT_EQ needs a void function and leaves only this one. After a failed command the test is
// marked as failed, but the caller goes on, so `link` still returns its path.
void run(const std::vector<std::string>& argv) {
  auto result = testing::run_process(argv, "", {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(result.exit_code, 0) << argv[0] << ": " << result.err;
}

// Objects compiled once for the whole suite; each test links what it needs.
class MachOTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(tools_present()) << "clang-14, lld-14 and llvm-14 are needed (scripts/deps)";
    // Held through a static pointer because gtest makes a new fixture object for each test, while
    // the objects must outlive them all.
    objects_ = new testing::TempDir();
    write_bytes(*objects_ / "lib.c", "int lib_value(void) { return 1; }\n");
    write_bytes(*objects_ / "main.c", "int main(void) { return 0; }\n");
    // Gives four object files: lib.o and main.o for arm64, lib64.o and main64.o for x86_64. `link`
    // picks among them by the same suffix.
    for (auto [arch, suffix] : {std::pair{"arm64", ""}, std::pair{"x86_64", "64"}})
      for (const char* name : {"lib", "main"})
        run({"/usr/bin/clang-14", "-target", std::string(arch) + "-apple-macos11", "-c",
             (*objects_ / (std::string(name) + ".c")).string(), "-o",
             (*objects_ / (std::string(name) + suffix + ".o")).string()});
  }
  // If setup stopped at the tool check, the pointer is still null and the delete does nothing.
  static void TearDownTestSuite() {
    delete objects_;
    objects_ = nullptr;
  }

  // Links a library (`install_name` given) or an executable, with dependencies and rpaths.
  fs::path link(const fs::path& out, std::optional<std::string> install_name,
                const std::vector<std::string>& args, const std::string& arch = "arm64") {
    fs::create_directories(out.parent_path());
    // With dynamic_lookup, symbols left undefined are resolved at load time and do not fail the
    // link.
    std::vector<std::string> argv{
        "/usr/bin/ld64.lld-14", "-arch",          arch, "-platform_version", "macos", "11.0", "11.0",
        "-undefined",           "dynamic_lookup", "-o", out.string()};
    const std::string suffix = arch == "arm64" ? "" : "64";
    // The install name is what files linked against this library record as their dependency,
    // wherever `out` lies. Tests use this to link against a stub in one place and have another
    // path recorded.
    if (install_name) {
      argv.insert(argv.end(),
                  {"-dylib", "-install_name", *install_name, (*objects_ / ("lib" + suffix + ".o")).string()});
    } else {
      argv.push_back((*objects_ / ("main" + suffix + ".o")).string());
    }
    argv.insert(argv.end(), args.begin(), args.end());
    run(argv);
    return out;
  }

  static std::vector<std::string> rpath_args(const std::vector<std::string>& rpaths) {
    std::vector<std::string> out;
    for (const auto& r : rpaths) out.insert(out.end(), {"-rpath", r});
    return out;
  }

  // Gives the expected value independently of the reader under test, by parsing the text of
  // otool's load command listing.
  Links otool(const fs::path& file) {
    auto result =
        testing::run_process({"/usr/bin/llvm-otool-14", "-l", file.string()}, "", {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    static const std::regex kCmd(R"(^\s+cmd (LC_\w+)$)");
    // The offset suffix is anchored at the end of the line, so a name that itself contains spaces
    // or parentheses is still captured whole.
    static const std::regex kName(R"(^\s+(name|path) (.*) \(offset \d+\)$)");
    Links links;
    std::string cmd;
    std::istringstream lines(result.out);
    std::string line;
    std::smatch m;
    // A name or path line does not say which command it belongs to, so the last `cmd` line is
    // remembered. Without that filter a library's own install name (LC_ID_DYLIB) or the loader's
    // path would be counted as a dependency.
    while (std::getline(lines, line)) {
      if (std::regex_match(line, m, kCmd)) {
        cmd = m[1];
      } else if (std::regex_match(line, m, kName)) {
        if (cmd == "LC_RPATH") links.rpaths.push_back(m[2]);
        if (cmd == "LC_LOAD_DYLIB" || cmd == "LC_LOAD_WEAK_DYLIB" || cmd == "LC_REEXPORT_DYLIB" ||
            cmd == "LC_LAZY_LOAD_DYLIB" || cmd == "LC_LOAD_UPWARD_DYLIB")
          links.names.push_back(m[2]);
      }
    }
    return links;
  }

  // Starts each call with a full budget, so one read cannot use up what the next one needs. Tests
  // of the shared budget call `macho_links` themselves.
  static std::optional<Links> read(const fs::path& file) {
    std::uint64_t budget = kLinkBudget;
    return macho_links(file, budget);
  }

  static inline testing::TempDir* objects_ = nullptr;
  testing::TempDir dir_;
  // Resolved because the keg walk's results are compared as exact paths, and a symlink in the
  // temporary path would make them differ. The members below are built from one another, so their
  // order of declaration matters.
  fs::path root_ = fs::canonical(dir_.path());
  fs::path prefix_ = root_ / "brew";
  fs::path cellar_ = prefix_ / "Cellar";
};

TEST_F(MachOTest, ReaderAgreesWithOtool) {
  auto bar = link(root_ / "libbar.dylib", "/opt/x/libbar.dylib", {});
  auto weak = link(root_ / "libw.dylib", "@rpath/libw.dylib", {});
  auto up = link(root_ / "libup.dylib", "@loader_path/libup.dylib", {});
  // 256 rpaths in one file is the most the reader accepts; ReaderBounds shows 257 being refused.
  std::vector<std::string> repeated;
  for (int i = 0; i < 256; ++i) repeated.insert(repeated.end(), {"-rpath", "/same"});

  std::vector<fs::path> files{
      link(root_ / "exe", std::nullopt,
           {bar.string(), "-weak_library", weak.string(), "-rpath", "/x", "-rpath", "@loader_path/../lib",
            "-rpath", "@executable_path/../lib"}),
      link(root_ / "libz.dylib", "@rpath/libz.dylib",
           {"-reexport_library", bar.string(), "-weak_library", weak.string()}),
      link(root_ / "many", std::nullopt, repeated),
      link(root_ / "exe64", std::nullopt, {up.string(), "-rpath", "/y"}, "x86_64"),
  };
  // The loader's lazy and upward forms: the linker writes neither, so they are patched in.
  Bytes patched =
      read_bytes(link(root_ / "patched", std::nullopt, {bar.string(), weak.string(), up.string()}));
  // Taken from the back: the first plain dependency becomes upward (0x80000023), the second lazy
  // (0x20), and the third stays as it was. These commands share one layout, so changing the first
  // word is enough.
  std::vector<std::uint32_t> kinds{0x20, 0x80000023};
  for (std::size_t at : command_offsets(patched))
    if (get32(patched, at) == 0xC && !kinds.empty()) {
      put32(patched, at, kinds.back());
      kinds.pop_back();
    }
  write_bytes(root_ / "patched", patched);
  files.push_back(root_ / "patched");

  for (const auto& file : files) {
    auto links = read(file);
    ASSERT_TRUE(links) << file;
    auto expected = otool(file);
    EXPECT_EQ(links->names, expected.names) << file;
    EXPECT_EQ(links->rpaths, expected.rpaths) << file;
    // Two empty results would agree without proving anything, so each file must have at least one
    // name or rpath.
    EXPECT_FALSE(expected.names.empty() && expected.rpaths.empty()) << file;
  }

  // A fat file reads its slices in table order: the thin readings one after the other.
  Bytes a = read_bytes(files[0]), b = read_bytes(files[3]);
  write_bytes(root_ / "fat", fat(false, {a, b}, {0, 1}));
  auto both = read(root_ / "fat");
  ASSERT_TRUE(both);
  // The two slices are for different CPUs, arm64 and x86_64, and both are expected in the result:
  // the reader does not pick one architecture.
  auto first = otool(files[0]), second = otool(files[3]);
  first.names.insert(first.names.end(), second.names.begin(), second.names.end());
  first.rpaths.insert(first.rpaths.end(), second.rpaths.begin(), second.rpaths.end());
  EXPECT_EQ(both->names, first.names);
  EXPECT_EQ(both->rpaths, first.rpaths);
}

TEST_F(MachOTest, FatTables) {
  Bytes a = read_bytes(link(root_ / "a", "@rpath/a.dylib", {"-rpath", "/from-a"}));
  Bytes b = read_bytes(link(root_ / "b", "@rpath/b.dylib", {"-rpath", "/from-b"}));
  // Entries 0 to 15 name slice `a` and the other 24 name `b`. Only the first 16 are read, so
  // "/from-b" must not appear, and the sixteen mentions of `a` count once.
  std::vector<std::size_t> forty(40, 1);
  std::fill(forty.begin(), forty.begin() + 16, 0);
  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<std::string> rpaths;
  };
  // Repeated entries add their rpaths once, and the order follows the table. A table that runs
  // past the end of the file, or a count of zero, gives empty links and not a refusal.
  std::vector<Case> cases{
      {"repeated slice", fat(false, {a, b}, {0, 0, 1}), {"/from-a", "/from-b"}},
      {"40 declared, 16 read", fat(false, {a, b}, forty), {"/from-a"}},
      {"wide table", fat(true, {b, a}, {0, 1, 1}), {"/from-b", "/from-a"}},
      {"table cut short", fat(false, {}, {}, 5), {}},
      {"no entries", fat(false, {a}, {}, 0), {}},
  };
  for (const auto& c : cases) {
    write_bytes(root_ / "fat", c.bytes);
    auto links = read(root_ / "fat");
    ASSERT_TRUE(links) << c.name;
    EXPECT_EQ(links->rpaths, c.rpaths) << c.name;
  }
}

TEST_F(MachOTest, NotMachOGivesNoLinks) {
  // A Java class file shares the fat magic; its version fields read as a count of 52 architectures.
  Bytes java("\xCA\xFE\xBA\xBE\x00\x00\x00\x34\x00\x1D\x0A\x00\x06\x00\x0F\x09", 16);
  // Makes the file 616 bytes long, so the first 16 supposed table entries (8 + 16 * 20 = 328
  // bytes) lie inside it. Their offset fields all read 0x07070707, far beyond the end of the file.
  java += Bytes(600, '\x07');
  Bytes swapped = read_bytes(link(root_ / "s", "@rpath/s.dylib", {"-rpath", "/r"}));
  // Turns the stored magic CF FA ED FE into FE ED FA CF, the mark of a file in the opposite byte
  // order, which the reader does not take as Mach-O.
  std::reverse(swapped.begin(), swapped.begin() + 4);
  // Written only so that "dir" exists as a directory for the second loop.
  write_bytes(root_ / "dir/x", "");
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, Bytes>>{
           {"java", java}, {"short", "\xCF\xFA\xED"}, {"swapped", swapped}, {"text", "#!/bin/sh\n"}}) {
    write_bytes(root_ / name, bytes);
    auto links = read(root_ / name);
    // An empty optional means a refusal; a file that is simply not Mach-O must give a value with
    // nothing in it.
    ASSERT_TRUE(links) << name;
    EXPECT_TRUE(links->names.empty() && links->rpaths.empty()) << name;
  }
  // An ordinary blocking open of a FIFO without a writer would wait forever, so this also checks
  // that the reader does not hang.
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  for (const char* name : {"fifo", "dir", "missing"}) {
    auto links = read(root_ / name);
    ASSERT_TRUE(links) << name;
    EXPECT_TRUE(links->names.empty()) << name;
  }
}

TEST_F(MachOTest, ReaderBounds) {
  Bytes base = read_bytes(link(root_ / "base", std::nullopt, {"-rpath", "/r"}));
  std::vector<std::string> over;
  for (int i = 0; i < 257; ++i) over.insert(over.end(), {"-rpath", "/same"});
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    bool refused;
  };
  // Changes only the declared count; the commands themselves stay as linked. The accepted case
  // therefore also shows that a count larger than the real number of commands is no refusal by
  // itself.
  auto with_ncmds = [&](std::uint32_t n) {
    Bytes b = base;
    put32(b, 16, n);
    return b;
  };
  // The limit is hit exactly on both sides, 4096 and 4097. The last case has a good first slice,
  // and the bad second one still refuses the whole file.
  std::vector<Case> cases{
      {"ncmds 4096", [&] { return with_ncmds(4096); }, false},
      {"ncmds 4097", [&] { return with_ncmds(4097); }, true},
      {"257 rpaths", [&] { return read_bytes(link(root_ / "over", std::nullopt, over)); }, true},
      {"ncmds 4097 in a later slice",
       [&] {
         return fat(false, {base, with_ncmds(4097)}, {0, 1});
       },
       true},
  };
  for (const auto& c : cases) {
    write_bytes(root_ / "f", c.make());
    EXPECT_EQ(!read(root_ / "f"), c.refused) << c.name;
  }

  // The load-command budget is shared by a whole walk: sixteen slices of 1 MiB or more spend it exactly.
  Bytes big = base;
  // Declares almost 4 GiB of commands, so each read is charged the most that one slice can cost.
  put32(big, 20, 0xFFFFFFFF);
  write_bytes(root_ / "big", big);
  std::uint64_t budget = kLinkBudget;
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(macho_links(root_ / "big", budget)) << i;
  EXPECT_EQ(budget, 0u);
  // The seventeenth read finds nothing left and is refused, although the file is the same one that
  // passed sixteen times.
  EXPECT_FALSE(macho_links(root_ / "big", budget));
  // A slice that declares zero bytes of commands costs nothing, so it is accepted even with an
  // exhausted budget.
  budget = 0;
  write_bytes(root_ / "empty-commands", [&] {
    Bytes b = base;
    put32(b, 20, 0);
    return b;
  }());
  EXPECT_TRUE(macho_links(root_ / "empty-commands", budget));
}

// Cut at every byte offset and with hostile header fields, every fixture gives links or a refusal, never a
// crash or a read outside the file (the sanitizer run checks the latter).
TEST_F(MachOTest, HostileFilesNeverCrash) {
  Bytes thin = read_bytes(link(root_ / "t", std::nullopt, {"-rpath", "/r", "-rpath", "@loader_path/x"}));
  Bytes lib = read_bytes(link(root_ / "l", "@rpath/l.dylib", {}, "x86_64"));
  std::vector<Bytes> fixtures{thin, fat(false, {lib, thin}, {0, 1}), fat(true, {thin}, {0, 0})};
  const fs::path file = root_ / "cut";
  for (const auto& bytes : fixtures) {
    write_bytes(file, bytes);
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The condition compares before it decrements, so the body sees bytes.size() - 1 down to 0 and
    // the loop ends without acting on a wrapped value. Going downwards lets one file be cut
    // shorter each time without being rewritten.
    for (std::size_t size = bytes.size(); size-- > 0;) {
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
      (void)read(file);
    }
    ::close(fd);
  }

  // Edge values for sizes and offsets: 0 would keep a command walk on the spot, and 0xFFFFFFF0 +
  // 32 wraps to 0x10 in 32 bits. The 64-bit values do the same for wide offsets; 32-bit fields
  // take their low half, so 0xFFFFFFFFFFFFFFF0 becomes 0xFFFFFFF0 there.
  const std::vector<std::uint64_t> values{0,
                                          0x7FFFFFFF,
                                          0xFFFFFFFF,
                                          0xFFFFFFF0,
                                          0xFFFFFFFFFFFFFFF0ull,
                                          0x7FFFFFFFFFFFFFFFull,
                                          0xFFFFFFFFFFFFFFFFull};
  for (std::uint64_t value : values) {
    std::vector<Bytes> variants;
    for (std::size_t field : {16, 20}) {  // ncmds, sizeofcmds
      // Each variant starts from a fresh copy with one field changed, so an early rejection of one
      // bad field cannot hide the handling of another.
      Bytes b = thin;
      put32(b, field, static_cast<std::uint32_t>(value));
      variants.push_back(b);
    }
    // The offsets come from the intact file. In commands that carry no name, such as segments, the
    // word at 8 is other data and is overwritten all the same.
    for (std::size_t at : command_offsets(thin))
      for (std::size_t field : {4, 8}) {  // cmdsize, name offset
        Bytes b = thin;
        put32(b, at + field, static_cast<std::uint32_t>(value));
        variants.push_back(b);
      }
    Bytes narrow = fat(false, {thin}, {0, 0});
    put_be32(narrow, 4, static_cast<std::uint32_t>(value));
    variants.push_back(narrow);
    narrow = fat(false, {thin}, {0, 0});
    // Byte 16 is the offset field of the first entry, 8 bytes of header plus 8 into the entry. The
    // second entry still points to the good slice.
    put_be32(narrow, 16, static_cast<std::uint32_t>(value));
    variants.push_back(narrow);
    Bytes wide = fat(true, {thin}, {0, 0});
    put_be64(wide, 16, value);
    variants.push_back(wide);
    for (const auto& variant : variants) {
      write_bytes(file, variant);
      (void)read(file);
    }
  }
}

TEST_F(MachOTest, KegWalk) {
  // A keg is the version folder, <Cellar>/<formula>/<version>. A program lying directly in the
  // formula folder has none, hence the empty list expected in the second case.
  const fs::path node_keg = cellar_ / "node/20.1";
  const fs::path exe = node_keg / "bin/node";
  auto lib = [&](const fs::path& at, const std::string& install_name, std::vector<std::string> args = {}) {
    return link(at, install_name, args);
  };

  struct Case {
    const char* name;
    std::function<fs::path()> layout;  // builds the files and gives the interpreter
    std::vector<fs::path> kegs;
  };
  std::vector<Case> cases{
      {"own keg only",
       [&] {
         // The dependency is recorded as "/usr/lib/libq.dylib", outside the Cellar, so it adds no
         // keg.
         return link(exe, std::nullopt, {lib(root_ / "other/libq.dylib", "/usr/lib/libq.dylib").string()});
       },
       {node_keg}},
      {"directly in the formula folder", [&] { return link(cellar_ / "node/node", std::nullopt, {}); }, {}},
      {"rpath search finds the second folder",
       [&] {
         // The first search folder exists but is empty, so the search has to go on to the next
         // rpath after a miss.
         fs::create_directories(root_ / "x");
         auto foo = lib(cellar_ / "foo/2/lib/libfoo.dylib", "@rpath/libfoo.dylib");
         return link(exe, std::nullopt,
                     {foo.string(), "-rpath", (root_ / "x").string(), "-rpath", foo.parent_path().string()});
       },
       {node_keg, cellar_ / "foo/2"}},
      {"loader and executable rpaths",
       [&] {
         // libc sits behind node's libexec, which only @executable_path reaches from libb.
         auto c = lib(cellar_ / "c/3/lib/libc.dylib", "@rpath/libc.dylib");
         fs::create_directories(node_keg);
         fs::create_directory_symlink(cellar_ / "c/3/lib", node_keg / "libexec");
         auto b = lib(cellar_ / "b/2/lib/libb.dylib", "@rpath/libb.dylib",
                      {c.string(), "-rpath", "@executable_path/../libexec"});
         // From node/20.1/lib, three steps up lead to the Cellar, so this rpath gives b/2/lib. In
         // libb, @executable_path still means node's bin folder and not libb's own, so its rpath
         // goes through the libexec link to c/3/lib.
         auto a = lib(node_keg / "lib/liba.dylib", "@rpath/liba.dylib",
                      {b.string(), "-rpath", "@loader_path/../../../b/2/lib"});
         return link(exe, std::nullopt, {a.string(), "-rpath", "@executable_path/../lib"});
       },
       {node_keg, cellar_ / "b/2", cellar_ / "c/3"}},
      {"named through opt",
       [&] {
         // The real library is never linked against, so its install name plays no part; the
         // program records the opt path from the stub below.
         lib(cellar_ / "icu4c/74.2/lib/libicuuc.dylib", "unused");
         fs::create_directories(prefix_ / "opt");
         // The link target is relative to opt, so it resolves inside the prefix. The expected list
         // holds both the opt link and the keg it leads to, in that order.
         fs::create_directory_symlink("../Cellar/icu4c/74.2", prefix_ / "opt/icu4c");
         auto named = lib(root_ / "stub/libicuuc.dylib", (prefix_ / "opt/icu4c/lib/libicuuc.dylib").string());
         return link(exe, std::nullopt, {named.string()});
       },
       {node_keg, prefix_ / "opt/icu4c", cellar_ / "icu4c/74.2"}},
      {"named by its Cellar path",
       [&] {
         auto real = lib(cellar_ / "icu4c/74.2/lib/libicuuc.dylib",
                         (cellar_ / "icu4c/74.2/lib/libicuuc.dylib").string());
         return link(exe, std::nullopt, {real.string()});
       },
       {node_keg, cellar_ / "icu4c/74.2"}},
      {"libraries outside the Cellar are not followed",
       [&] {
         auto deep =
             lib(cellar_ / "deep/1/lib/libdeep.dylib", (cellar_ / "deep/1/lib/libdeep.dylib").string());
         // This library itself depends on one in the Cellar. As it lies outside, its own links are
         // not read, and deep/1 must be absent from the result.
         auto outside =
             lib(root_ / "outside/libout.dylib", (root_ / "outside/libout.dylib").string(), {deep.string()});
         auto system = lib(root_ / "stub/libSystem.B.dylib", "/usr/lib/libSystem.B.dylib");
         return link(exe, std::nullopt, {outside.string(), system.string()});
       },
       {node_keg}},
      {"a cycle ends",
       [&] {
         const fs::path a = cellar_ / "a/1/lib/liba.dylib", b = cellar_ / "b/1/lib/libb.dylib";
         // Each library needs the other to exist before it can be linked. The stub breaks the
         // circle: it carries the final path of `b` as its install name, so `a` records that path
         // before the real `b` is built.
         auto stub_b = lib(root_ / "stub/libb.dylib", b.string());
         lib(a, a.string(), {stub_b.string()});
         lib(b, b.string(), {a.string()});
         return link(exe, std::nullopt, {a.string()});
       },
       {node_keg, cellar_ / "a/1", cellar_ / "b/1"}},
      {"256 identical rpaths are one search folder",
       [&] {
         auto foo = lib(cellar_ / "foo/2/lib/libfoo.dylib", "@rpath/libfoo.dylib");
         std::vector<std::string> args{foo.string()};
         // Far more than the 64 folders allowed, but they are counted after duplicates are
         // dropped, so the walk passes.
         for (int i = 0; i < 256; ++i) args.insert(args.end(), {"-rpath", foo.parent_path().string()});
         return link(exe, std::nullopt, args);
       },
       {node_keg, cellar_ / "foo/2"}},
  };
  for (const auto& c : cases) {
    // The cases reuse the same paths, so a keg or stub left by an earlier layout could satisfy a
    // search that should miss.
    fs::remove_all(prefix_);
    fs::remove_all(root_ / "stub");
    fs::path interpreter = c.layout();
    auto kegs = brew_kegs(fs::canonical(interpreter), prefix_);
    ASSERT_TRUE(kegs) << c.name;
    EXPECT_EQ(*kegs, c.kegs) << c.name;
  }
}

TEST_F(MachOTest, KegWalkRefusals) {
  const fs::path exe = cellar_ / "node/1/bin/node";
  // One slash and 1024 letters make 1025 bytes, one over the limit.
  std::string long_name = "/" + std::string(1024, 'n');
  struct Case {
    const char* name;
    std::function<void()> layout;
  };
  std::vector<Case> cases{
      {"install name over 1024 bytes",
       [&] { link(exe, std::nullopt, {link(root_ / "l", long_name, {}).string()}); }},
      {"search folder over 1024 bytes",
       [&] {
         link(exe, std::nullopt, {"-rpath", "@loader_path/" + std::string(1100, 'x')});
       }},
      {"65 search folders",
       [&] {
         std::vector<std::string> args;
         // The folders /r0 to /r64 are all different, one more than the 64 that
         // ResolutionAttemptsAreBounded shows to be accepted.
         for (int i = 0; i < 65; ++i) args.insert(args.end(), {"-rpath", "/r" + std::to_string(i)});
         link(exe, std::nullopt, args);
       }},
      {"257 rpaths",
       [&] {
         std::vector<std::string> args;
         // These are one folder once duplicates are dropped, so it is the reader's limit of 256
         // rpaths that refuses here, and the walk passes that refusal on.
         for (int i = 0; i < 257; ++i) args.insert(args.end(), {"-rpath", "/same"});
         link(exe, std::nullopt, args);
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(prefix_);
    c.layout();
    EXPECT_FALSE(brew_kegs(exe, prefix_)) << c.name;
  }
}

// Every candidate tried counts toward the 8192 resolutions, the misses included: 64 search folders where no
// library exists allow 128 names and refuse the 129th.
TEST_F(MachOTest, ResolutionAttemptsAreBounded) {
  const fs::path exe = cellar_ / "node/1/bin/node";
  std::vector<std::string> rpaths;
  // These folders are never created, so each name is tried in all 64: 128 names make 64 * 128 =
  // 8192 attempts, and 129 would need 8256.
  for (int i = 0; i < 64; ++i) rpaths.push_back((root_ / ("miss" + std::to_string(i))).string());
  for (auto [count, refused] : {std::pair{128, false}, std::pair{129, true}}) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.push_back("@rpath/lib" + std::to_string(i) + ".dylib");
    // Written by hand because the linker would need a real library behind each name.
    write_bytes(exe, synthetic(names, rpaths));
    // The reader must accept both files in full, so that the refusal below can come only from the
    // walk.
    auto links = read(exe);
    ASSERT_TRUE(links);
    EXPECT_EQ(links->names.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(!brew_kegs(exe, prefix_), refused) << count;
  }
  // The loop leaves the 129-name file in place. Having otool list every name shows that the
  // handwritten layout is one an independent tool accepts too.
  EXPECT_EQ(otool(exe).names.size(), 129u);
}

}  // namespace
}  // namespace corvinex::sandbox
