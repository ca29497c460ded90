// The real binary's command line: --help and --version answer and exit 0 without serving;
// anything else is a usage error (status 2) before any setting is read.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "server/config.h"
#include "support/hub_process.h"

namespace vostrel::test {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  int status;
  std::string out, err;
};

// Runs the binary with `args`; PORT names a free port so a wrongly started hub would serve
// (and never exit) rather than fail for want of a port.
Outcome run(const std::vector<std::string>& args, const char* stdoutPath = nullptr) {
  auto p = spawn({"PORT=" + std::to_string(freePort()), "HOST=127.0.0.1"}, args, stdoutPath);
  Outcome o{};
  o.status = p->wait(10s, o.err, &o.out);
  return o;
}

TEST(Cli, HelpPrintsEverySettingWithItsDefaultAndExits0) {
  auto o = run({"--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out.rfind("usage: vostrel [--help | --version]\n", 0), 0u) << o.out;
  for (const auto& s : server::settings()) {
    std::string head = std::string("\n  ") + s.name +
                       (*s.def ? std::string(" (default ") + s.def + ")\n" : " (default: none)\n");
    auto at = o.out.find(head);
    ASSERT_NE(at, std::string::npos) << head;
    // The meaning follows, indented: its first words at least.
    std::string firstWords = std::string(s.meaning).substr(0, std::string(s.meaning).find(' '));
    EXPECT_EQ(o.out.compare(at + head.size(), 6 + firstWords.size(), "      " + firstWords), 0)
        << s.name;
  }
  std::istringstream lines(o.out);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

TEST(Cli, VersionPrintsTheVersionAndExits0) {
  auto o = run({"--version"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, std::string("vostrel ") + VOSTREL_VERSION + "\n");
  EXPECT_TRUE(std::regex_match(o.out, std::regex(R"(vostrel \d+\.\d+\.\d+\n)"))) << o.out;
}

TEST(Cli, AnyOtherArgumentIsAUsageErrorWithStatus2) {
  // The arguments, and the one the message names.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-h"}, "-h"},
      {{"help"}, "help"},
      {{"--HELP"}, "--HELP"},
      {{"--help=1"}, "--help=1"},
      {{"--port=80"}, "--port=80"},
      {{""}, ""},
      {{"--help", "--version"}, "--version"},
      {{"--version", "x"}, "x"},
      {{"x", "--help"}, "x"},
  };
  for (const auto& [args, named] : cases) {
    auto o = run(args);
    EXPECT_EQ(o.status, 2) << named;
    EXPECT_EQ(o.out, "") << named;
    EXPECT_EQ(o.err, "vostrel: unexpected argument \"" + named +
                         "\" (settings come from the environment)\n"
                         "usage: vostrel [--help | --version]\n");
  }
}

TEST(Cli, AnswerThatCannotBeWrittenFails) {
  for (const char* arg : {"--help", "--version"}) {
    auto o = run({arg}, "/dev/full");
    EXPECT_EQ(o.status, 1) << arg;
    EXPECT_NE(o.err.find("vostrel: standard output"), std::string::npos) << o.err;
  }
}

}  // namespace
}  // namespace vostrel::test
