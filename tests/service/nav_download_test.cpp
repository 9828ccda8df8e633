// The download URL and file-name rules, case by case.
#include <gtest/gtest.h>

#include "service/nav.hpp"
#include "nav_cases.hpp"
#include "support/download_names.hpp"

namespace corvinex::nav {
namespace {

using cases::kOrigin;
using cases::parse;

// The message and file ids must each be one segment that is not empty. An encoded slash, as in
// m%2F1, stays inside its segment because the path is split before any decoding. Query and
// fragment don't matter, but user info, another port, a trailing slash or another last segment
// rule the address out.
TEST(NavDownload, ChatAttachmentUrls) {
  struct Case {
    std::string url;
    bool chat;
  } cases[] = {
      {"http://127.0.0.1:8080/api/suite/chat/messages/m1/files/f1/download", true},
      {"http://127.0.0.1:8080/api/suite/chat/messages/m1/files/f1/download?x=1#y", true},
      {"http://127.0.0.1:8080/api/suite/chat/messages/m%2F1/files/f1/download", true},
      {"http://127.0.0.1:8080/api/suite/chat/messages/m1/files/f1/download/", false},
      {"http://127.0.0.1:8080/api/suite/chat/messages//files/f1/download", false},
      {"http://127.0.0.1:8080/api/suite/chat/messages/m1/files//download", false},
      {"http://user@127.0.0.1:8080/api/suite/chat/messages/m1/files/f1/download", false},
      {"http://:pw@127.0.0.1:8080/api/suite/chat/messages/m1/files/f1/download", false},
      {"http://127.0.0.1:8081/api/suite/chat/messages/m1/files/f1/download", false},
      {"http://127.0.0.1:8080/api/suite/chat/messages/m1/files/f1/upload", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_chat_download(kOrigin, parse(c.url)), c.chat) << c.url;
}

// Within the service's own origin plain http is enough. Anywhere else the target must use https
// and a public host, so localhost, private and link-local addresses, single-label names and
// .internal are refused. User info is refused in both cases.
TEST(NavDownload, RedirectTargets) {
  struct Case {
    std::string url;
    bool followed;
  } cases[] = {
      {"http://127.0.0.1:8080/elsewhere", true},
      {"https://storage.example.com/blob?sig=1", true},
      {"https://203.0.113.10/blob", true},
      {"http://storage.example.com/blob", false},
      {"https://localhost/blob", false},
      {"https://10.0.0.5/blob", false},
      {"https://[fe80::1]/blob", false},
      {"https://storage/blob", false},
      {"https://files.internal/blob", false},
      {"https://user:pw@storage.example.com/blob", false},
      {"http://user@127.0.0.1:8080/elsewhere", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_download_redirect(kOrigin, parse(c.url)), c.followed) << c.url;
}

// A "+" stays a plus, because this is percent-decoding and not form decoding. One bad escape fails
// the whole name: %G1 is not hex, "%4" is cut short, and %FF and a lone %C3 decode to bytes that
// are not valid UTF-8.
TEST(NavDownload, StrictPercentDecoding) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"", ""},
      {"a+b", "a+b"},
      {"%E2%82%AC%20rates.pdf", "\u20ac rates.pdf"},
      {"%e2%82%ac", "\u20ac"},
      {"%G1", std::nullopt},
      {"abc%", std::nullopt},
      {"abc%4", std::nullopt},
      {"%FF", std::nullopt},
      {"%C3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_filename(c.in), c.out) << c.in;
}

// Sources are tried in order: filename*, then filename, then the last segment of the address, then
// "download". filename* wins wherever it stands, but only with a UTF-8 charset and a value that
// decodes; otherwise the plain name is used. Of two plain names the last wins, and an unclosed
// quote discards the name.
TEST(NavDownload, NameFromDisposition) {
  // This address ends in "download" itself, so it can't tell the segment from the final default.
  // The rows that test the segment use other addresses.
  const std::string chat = "http://127.0.0.1:8080/api/suite/chat/messages/m1/files/f1/download";
  struct Case {
    std::optional<std::string> disposition;
    std::string url;
    std::string name;
  } cases[] = {
      {std::nullopt, chat, "download"},
      {std::nullopt, "https://s.example.com/a/report%20final.pdf", "report final.pdf"},
      {std::nullopt, "https://s.example.com/a/bad%G1.pdf", "bad%G1.pdf"},
      {std::nullopt, "https://s.example.com/", "download"},
      {"attachment; filename=\"report.pdf\"", chat, "report.pdf"},
      {"attachment; filename=plain.txt", chat, "plain.txt"},
      {"attachment; filename=\"a;b.pdf\"", chat, "a;b.pdf"},
      {"attachment; filename=\"x\\\"y.pdf\"", chat, "x_y.pdf"},
      {"attachment; filename=\"plain.pdf\"; filename*=utf-8''%E2%82%AC%20rates.pdf", chat, "\u20ac rates.pdf"},
      {"attachment; filename*=UTF-8'en'%E2%82%AC.pdf; filename=\"plain.pdf\"", chat, "\u20ac.pdf"},
      {"attachment; filename=\"plain.pdf\"; filename*=utf-8''%G1.pdf", chat, "plain.pdf"},
      {"attachment; filename=\"plain.pdf\"; filename*=iso-8859-1''x.pdf", chat, "plain.pdf"},
      {"attachment; filename=\"plain.pdf\"; filename*=noquote", chat, "plain.pdf"},
      {"attachment; filename*=utf-8'only-one", chat, "download"},
      {"attachment; FILENAME = \" spaced.pdf\" ", chat, "spaced.pdf"},
      {"attachment; filename=\"open.pdf", "https://s.example.com/f/from-url.bin", "from-url.bin"},
      {"attachment; filename=\"first.pdf\"; filename=\"second.pdf\"", chat, "second.pdf"},
      {"attachment; filename=\"\"", "https://s.example.com/f/fallback.bin", "fallback.bin"},
      {"inline", chat, "download"},
  };
  for (const auto& c : cases) {
    // The view points into the row's own string, which outlives the call.
    EXPECT_EQ(attachment_name(c.disposition ? std::optional<std::string_view>(*c.disposition) : std::nullopt,
                              parse(c.url)),
              c.name)
        << c.disposition.value_or("(none)");
  }
}

// Leading dots and spaces are dropped, and path separators, reserved and control characters become
// "_". So "../../etc/passwd" loses its first two dots and both kinds of slash turn into
// underscores. With no name, the last segment is used as it is written, with %20 left undecoded,
// unlike in attachment_name.
TEST(NavDownload, SafeNames) {
  const url::Url url = parse("https://s.example.com/files/seg%20ment.bin");
  const url::Url bare = parse("https://s.example.com/");
  // 41 bytes with its dot. After "x" it fits and stays whole. After 190 letters the total is 231,
  // and the name is simply cut at 200 because an extension this long is not preserved. For 300
  // letters and ".pdf" the stem shrinks to 196 so that the extension survives.
  const std::string long_ext = "." + std::string(40, 'e');
  // Rows point at the addresses above, so those must stay alive as long as the table does.
  struct Case {
    std::optional<std::string> name;
    const url::Url* url;
    std::string out;
  } cases[] = {
      {"../../etc/passwd", &url, "_.._etc_passwd"},
      {" ..hidden", &url, "hidden"},
      {". . .", &url, "download"},
      {"a:b*c?d<e>f|g\\h\"i", &url, "a_b_c_d_e_f_g_h_i"},
      {"tab\there\x7f", &url, "tab_here_"},
      {"caf\u00e9 \u20ac.pdf  ", &url, "caf\u00e9 \u20ac.pdf"},
      {std::string(300, 'a') + ".pdf", &url, std::string(196, 'a') + ".pdf"},
      {"x" + long_ext, &url, "x" + long_ext},
      {std::string(190, 'n') + long_ext, &url, (std::string(190, 'n') + long_ext).substr(0, 200)},
      {"n" + std::string(32, 'e'), &url, "n" + std::string(32, 'e')},
      {std::nullopt, &url, "seg%20ment.bin"},
      {"", &url, "seg%20ment.bin"},
      {std::nullopt, &bare, "download"},
  };
  for (const auto& c : cases) {
    auto out = download_name(c.name ? std::optional<std::string_view>(*c.name) : std::nullopt, *c.url);
    EXPECT_EQ(out, c.out) << c.name.value_or("(none)");
    // The bounds hold for every row: a name is never empty and never exceeds 200 bytes.
    EXPECT_GE(out.size(), 1u);
    EXPECT_LE(out.size(), 200u);
  }
  // A multi-byte character is never cut in half at the limit.
  std::string euros;
  for (int i = 0; i < 80; ++i) euros += "\u20ac";  // 240 bytes
  auto cut = download_name(euros, url);
  // Each euro sign takes three bytes, so 66 of them make 198; a 67th would end at 201, past the
  // limit.
  EXPECT_EQ(cut.size(), 198u);
  EXPECT_EQ(cut, euros.substr(0, 198));
}

// %E2%80%AE below is U+202E, which reverses the text after it on screen and can disguise the real
// extension. In a file name it becomes "_", whereas the confirmation text simply drops it.
TEST(NavDownload, FormatAndControlCharactersNeverReachAName) {
  const url::Url url = parse("https://s.example.com/files/x.bin");
  for (const auto& c : testing::download_name_cases()) EXPECT_EQ(download_name(c.offered, url), c.saved) << c.saved;
  // The attachment path reads the same names from a disposition.
  EXPECT_EQ(attachment_name("attachment; filename*=UTF-8''invoice%E2%80%AEtxt.exe", url), "invoice_txt.exe");
}

// Zero means the path unchanged. Otherwise the number goes before the last extension only, so
// a.tar.gz becomes "a.tar (1).gz". A name that starts with its only dot has no extension and gets
// the number at the end. A stem that is not valid UTF-8 is replaced by "download", and such an
// extension is dropped.
TEST(NavDownload, NumberedPaths) {
  struct Case {
    std::string path;
    std::uint64_t n;
    std::string out;
  } cases[] = {
      {"/d/report.pdf", 0, "/d/report.pdf"},
      {"/d/report.pdf", 1, "/d/report (1).pdf"},
      {"/d/notes", 2, "/d/notes (2)"},
      {"/d/a.tar.gz", 1, "/d/a.tar (1).gz"},
      {"/d/.profile", 3, "/d/.profile (3)"},
      {"/d/\xff\xfe.txt", 1, "/d/download (1).txt"},
      {"/d/name.\xff", 1, "/d/name (1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_path(c.path, c.n).string(), c.out) << c.path;
}

}  // namespace
}  // namespace corvinex::nav
