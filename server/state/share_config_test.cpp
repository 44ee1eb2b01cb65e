/*
 * Checks how the share configuration moves between text, records and disk, and how a folder path
 * becomes a share name. Tables of texts go through parse_stored_config, and the refused ones go
 * through read_server_config as well. The writing tests pin both JSON forms byte for byte, then
 * write into a scratch folder and read back. One test makes a write fail inside a forked child, so
 * that the limit it sets stays out of the test process.
 */
#include "server/state/share_config.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "net/transport/test_support.hpp"

namespace corbel_gui::share_config {
namespace {

using TempDir = linkrill::transport::testing::ScratchDir;
using linkrill::transport::testing::read_text;
using linkrill::transport::testing::write_text;

TEST(ShareConfig, ReadsGoodFiles) {
  struct Case {
    const char* text;
    StoredConfig want;
  };
  // Equality includes which form the variant holds, so plain("/b") and entry("/b", false) differ
  // although both are read-write. The fourth case gives the record as an array, where position and
  // not a key selects the field.
  const Case cases[] = {
      {"{}", {{}, true}},
      {R"({"shared_dirs":["/srv/a"]})", {{SharedDir::plain("/srv/a")}, true}},
      {R"({"shared_dirs":[{"path":"/srv/b","readonly":true,"note":1}],"prevent_sleep":false,"x":null})",
       {{SharedDir::entry("/srv/b", true)}, false}},
      {R"([["/a",{"path":"/b","readonly":false}],false])",
       {{SharedDir::plain("/a"), SharedDir::entry("/b", false)}, false}},
      {R"( {"shared_dirs":[],"x":1,"x":2} )", {{}, true}},  // repeated unknown key
      {"{\"shared_dirs\":[\"/data/照片\"]}", {{SharedDir::plain("/data/照片")}, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_stored_config(c.text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ShareConfig, RefusesBadFilesWithTheReadersMessage) {
  struct Case {
    std::string text;
    const char* message;  // the start of the reader's message
  };
  // An empty expected message matches any text, so those cases rest on the non-empty check below.
  // An entry needs both keys: {"path":"/a"} fits neither the string form nor the entry form, and
  // null does not stand in for the flag.
  const Case cases[] = {
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"({"prevent_sleep":true,"prevent_sleep":false})", "duplicate field `prevent_sleep`"},
      {R"({"shared_dirs":[],"shared_dirs":[]})", "duplicate field `shared_dirs`"},
      {R"({"shared_dirs":null})", "invalid type: null, expected a sequence"},
      {R"({"shared_dirs":"/a"})", "invalid type: string \"/a\", expected a sequence"},
      {R"({"prevent_sleep":null})", "invalid type: null, expected a boolean"},
      {R"({"prevent_sleep":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"shared_dirs":[{"path":"/a"}]})", "data did not match any variant of untagged enum SharedDir"},
      {R"({"shared_dirs":[{"path":"/a","readonly":null}]})", "data did not match any variant of untagged enum SharedDir"},
      {R"({"shared_dirs":[7]})", "data did not match any variant of untagged enum SharedDir"},
      {"{\"shared_dirs\":[\"/a\xff\"]}", ""},
      {"{} {}", "trailing characters"},
      {"", ""},
      {"[]]", ""},
      {"42", "invalid type: integer `42`, expected struct StoredConfig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_stored_config(c.text);
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().message().empty());
    EXPECT_TRUE(got.error().message().starts_with(c.message)) << got.error().message();

    // The file reader turns every one of them into the default record.
    TempDir dir;
    write_text(dir.path() / "server-config.json", c.text);
    // A refused file must leave no trace of what was read before the error: with prevent_sleep
    // given as true and then false, the result is still the default true.
    EXPECT_EQ(read_server_config(dir.path()), StoredConfig{});
  }
}

TEST(ShareConfig, MissingFileReadsAsDefault) {
  TempDir dir;
  EXPECT_EQ(read_server_config(dir.path()), (StoredConfig{{}, true}));
}

TEST(ShareConfig, WritesPrettyAndCompactForms) {
  StoredConfig config{{SharedDir::entry("/srv/共享 \"x\"\\", true), SharedDir::plain("/old")}, false};
  // The quotes gain a backslash and the backslash is doubled, while the Chinese text stays raw
  // UTF-8. The plain path stays a bare string beside the entry object.
  EXPECT_EQ(stored_config_to_pretty_json(config),
            "{\n"
            "  \"shared_dirs\": [\n"
            "    {\n"
            "      \"path\": \"/srv/共享 \\\"x\\\"\\\\\",\n"
            "      \"readonly\": true\n"
            "    },\n"
            "    \"/old\"\n"
            "  ],\n"
            "  \"prevent_sleep\": false\n"
            "}");
  EXPECT_EQ(stored_config_to_json(config),
            R"({"shared_dirs":[{"path":"/srv/共享 \"x\"\\","readonly":true},"/old"],"prevent_sleep":false})");
  EXPECT_EQ(stored_config_to_pretty_json({}), "{\n  \"shared_dirs\": [],\n  \"prevent_sleep\": true\n}");
  EXPECT_EQ(stored_config_to_json({{SharedDir::plain("a\nb\x01")}, true}),
            R"({"shared_dirs":["a\nb\u0001"],"prevent_sleep":true})");
}

TEST(ShareConfig, WriteReplacesTheFileAndReadsBack) {
  TempDir dir;
  StoredConfig first{{SharedDir::entry("/a", false)}, true};
  StoredConfig second{{SharedDir::plain("/b"), SharedDir::entry("/c", true)}, false};
  ASSERT_TRUE(write_server_config(dir.path(), first));
  ASSERT_TRUE(write_server_config(dir.path(), second));
  EXPECT_EQ(read_server_config(dir.path()), second);
  EXPECT_EQ(read_text(dir.path() / "server-config.json"), stored_config_to_pretty_json(second));
  // No temporary file is left behind.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST(ShareConfig, WriteThatFailsHalfWayKeepsTheOldFile) {
  TempDir dir;
  StoredConfig old{{SharedDir::entry("/keep/me", true)}, false};
  ASSERT_TRUE(write_server_config(dir.path(), old));

  StoredConfig big;
  for (int i = 0; i < 2000; ++i) big.shared_dirs.push_back(SharedDir::entry("/a/rather/long/path/" + std::to_string(i), false));
  // The text must be well past the 4096-byte limit set below, or the child's write would fit and
  // prove nothing.
  ASSERT_GT(stored_config_to_pretty_json(big).size(), 8192u);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the child.
  // Leaving through _exit skips destructors and exit handlers, so the child does not run the
  // cleanup of the folder that the parent still checks. Exit code 3 stands for a reported error, 0
  // for a claimed success.
  if (pid == 0) {
    // A file size limit makes the write stop part-way, as a full disk would.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = write_server_config(dir.path(), big);
    ::_exit(r ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3) << "the write must report the failure";
  EXPECT_EQ(read_server_config(dir.path()), old);
  EXPECT_EQ(read_text(dir.path() / "server-config.json"), stored_config_to_pretty_json(old));
}

TEST(ShareConfig, WriteIntoMissingFolderFails) {
  TempDir dir;
  // The missing folder is not created, and the error kind reaches the caller.
  auto r = write_server_config(dir.path() / "nope", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(linkrill::ErrorKind::NotFound));
}

TEST(ShareConfig, ParsesOneSharedDir) {
  EXPECT_EQ(*parse_shared_dir(R"("/x")"), SharedDir::plain("/x"));
  // The keys come in the opposite order to the one written, which must not matter.
  EXPECT_EQ(*parse_shared_dir(R"({"readonly":true,"path":"/y"})"), SharedDir::entry("/y", true));
  EXPECT_FALSE(parse_shared_dir(R"({"path":"/y"})"));
}

TEST(ShareConfig, ShareNames) {
  struct Case {
    std::string path;
    std::string name;
  };
  // Trailing slashes and a final "." are skipped, and outer spaces are trimmed, the ideographic
  // ones included. Replacement goes by character, not by byte: C2 85 is one control character and
  // yields one "_". An invalid byte such as FF becomes U+FFFD instead. The root has no component
  // to offer, so its name is empty.
  const Case cases[] = {
      {"/home/ann/Photos", "Photos"},
      {"/home/ann/Photos/", "Photos"},
      {"/mnt/d/./", "d"},
      {"/home/ann/ Photos ", "Photos"},
      {"/home/ann/\xE3\x80\x80照片\xE3\x80\x80", "照片"},  // ideographic spaces
      {"/srv/a\\b", "a_b"},
      {"/srv/a:b*c?d\"e<f>g|h", "a_b_c_d_e_f_g_h"},
      {"/srv/x\x01y\x7fz\xC2\x85w", "x_y_z_w"},
      {"/srv/bad\xff", "bad\xEF\xBF\xBD"},
      {"/", ""},
      {"/srv/..", "srv.."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(sanitize_share_name(c.path), c.name);
  }
}

}  // namespace
}  // namespace corbel_gui::share_config
