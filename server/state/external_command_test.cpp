/*
 * Runs real tools from PATH and compares the exact output or error text, so it needs a Unix shell
 * and its usual companions.
 */
#include "server/state/external_command.hpp"

#include <gtest/gtest.h>

namespace corbel_gui {
namespace {

TEST(ExternalCommand, ReturnsStandardOutput) {
  // After -c and its script, sh takes the next argument as $0, so "ignored" leaves no trace in the
  // output.
  auto out = run_hidden_command("sh", {"-c", "printf 'a b\\n'; echo noise >&2", "ignored"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "a b\n");
  // Arguments are passed as they are, never through a shell.
  EXPECT_EQ(*run_hidden_command("printf", {"%s|", "it's", "$(x)", "a b"}), "it's|$(x)|a b|");
}

TEST(ExternalCommand, FailureTexts) {
  auto failed = run_hidden_command("sh", {"-c", "printf '  bad \\377 thing \\n' >&2; exit 3"});
  ASSERT_FALSE(failed);
  // Octal 377 is the byte 0xff, invalid in UTF-8, hence the replacement character; the outer
  // spaces and newline are trimmed.
  EXPECT_EQ(failed.error().message(), "sh 失败: bad \xEF\xBF\xBD thing");

  auto missing = run_hidden_command("no-such-tool-here", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "执行 no-such-tool-here 失败: No such file or directory");
  EXPECT_TRUE(missing.error().is(linkrill::ErrorKind::NotFound));
}

TEST(ExternalCommand, InvalidUtf8OutputIsReplacedNotRefused) {
  auto out = run_hidden_command("printf", {"ok\\377\\300\\200end"});
  ASSERT_TRUE(out);
  // The literal is split because "\xBDe" would read the "e" as another hex digit.
  EXPECT_EQ(*out, "ok\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "end");
}

TEST(ExternalCommand, LargeOutputOnBothStreamsDoesNotStall) {
  // More than a pipe holds on each stream at once.
  auto out = run_hidden_command("sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->size(), 300000u);
}

TEST(ExternalCommand, OutputBeyondTheLimitEndsTheTool) {
  // With exec, cat takes over the shell's process, so the kill reaches the endless writer itself.
  auto out = run_hidden_command("sh", {"-c", "exec cat /dev/zero"});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with("sh 失败: ")) << out.error().message();
}

}  // namespace
}  // namespace corbel_gui
