/*
 * Checks the command line of quarvel-bundle from raw arguments to parsed values, complaints and
 * usage text, along with the integer syntax and the trace name chosen from the result. The
 * command-line cases go through Parse, which captures both output streams, so a case can demand
 * silence on success or exact text on failure. Each call builds its own streams and Outcome, so no
 * row depends on the one before it.
 */
#include "cmd/quarvel-bundle/args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <sstream>
#include <vector>

#include "cmd/quarvel-bundle/flag_set.h"

namespace quarvel::bundle {
namespace {

using testing::StartsWith;

// The brackets keep empty arguments visible in failure messages: {"-routerPort", ""} prints as
// "[-routerPort][]".
std::string Join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "]";
  return out;
}

// Holds one of two results: parsed is set and status stays -1, or parsed is empty and status is
// the exit status. The -1 can't be mistaken for the 0 or 2 that the tests expect.
struct Outcome {
  std::optional<ParsedCommandLine> parsed;
  int status = -1;
  std::string out;
  std::string err;
};

Outcome Parse(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  auto result = SetupCommandLineArgs(args, out, err);
  Outcome o;
  // The result is a variant, and get_if gives null when it holds the exit status instead of the
  // parsed options.
  if (auto* p = std::get_if<ParsedCommandLine>(&result)) {
    o.parsed = *p;
  } else {
    o.status = std::get<int>(result);
  }
  o.out = out.str();
  o.err = err.str();
  return o;
}

TEST(SetupCommandLineArgsTest, Defaults) {
  Outcome o = Parse({});
  ASSERT_TRUE(o.parsed);
  const CommandLineArgs& a = o.parsed->args;
  EXPECT_FALSE(a.canary_config || a.kubewatcher || a.timer || a.mqt || a.mqt_keda || a.builder_mgr ||
               a.show_version || a.logger);
  // A bitwise OR is 0 only when all its operands are 0, so one comparison covers the four ports.
  EXPECT_EQ(a.webhook_port | a.router_port | a.executor_port | a.storage_service_port, 0);
  EXPECT_EQ(a.executor_url, "http://executor.quarvel");
  EXPECT_EQ(a.router_url, "http://router.quarvel");
  EXPECT_EQ(a.storage_svc_url, "http://storagesvc.quarvel");
  EXPECT_EQ(a.storage_type, "");
  EXPECT_EQ(o.parsed->kubeconfig, "");
  // The joined text is empty only if both streams are, so a successful parse must print nothing at
  // all.
  EXPECT_EQ(o.out + o.err, "");
}

TEST(SetupCommandLineArgsTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    // Each row checks just the fields it is about. This signature makes the lambdas' auto& a
    // reference to a const ParsedCommandLine.
    std::function<bool(const ParsedCommandLine&)> check;
  };
  // Ports may be given in hexadecimal: 0x22b8 is 8192 + 512 + 176 + 8 = 8888. When an option is
  // repeated the last value wins, so "-routerPort=1" followed by "-routerPort=2" gives 2, and
  // "--version" can be undone by "-version=false".
  const Case cases[] = {
      {{"-routerPort=8888"}, [](auto& p) { return p.args.router_port == 8888; }},
      {{"--routerPort=8888"}, [](auto& p) { return p.args.router_port == 8888; }},
      {{"-routerPort", "8888"}, [](auto& p) { return p.args.router_port == 8888; }},
      {{"--routerPort", "65535"}, [](auto& p) { return p.args.router_port == 65535; }},
      {{"-executorPort=0x22b8"}, [](auto& p) { return p.args.executor_port == 8888; }},
      {{"-routerPort=1", "-routerPort=2"}, [](auto& p) { return p.args.router_port == 2; }},
      {{"-version"}, [](auto& p) { return p.args.show_version; }},
      {{"--version", "-version=false"}, [](auto& p) { return !p.args.show_version; }},
      {{"-mqt_keda=T", "-logger=1"}, [](auto& p) { return p.args.mqt_keda && p.args.logger; }},
      // A boolean alone takes no value from the next argument, which then stops the parsing.
      {{"-mqt", "false", "-timer"}, [](auto& p) { return p.args.mqt && !p.args.timer; }},
      // Parsing stops at the first non-option, at "-" alone, and after "--".
      {{"serve", "-routerPort=1"}, [](auto& p) { return p.args.router_port == 0; }},
      {{"-timer", "-", "-routerPort=1"}, [](auto& p) { return p.args.timer && p.args.router_port == 0; }},
      {{"--", "-routerPort=1"}, [](auto& p) { return p.args.router_port == 0; }},
      {{"-executorUrl", "http://e:1", "--routerUrl=http://r:2", "-storageSvcUrl=", "-storageType=s3"},
       [](auto& p) {
         // "-storageSvcUrl=" must give an empty string, not fall back to the default URL: an empty
         // value counts as given.
         return p.args.executor_url == "http://e:1" && p.args.router_url == "http://r:2" &&
                p.args.storage_svc_url.empty() && p.args.storage_type == "s3";
       }},
      // A string value may look like an option.
      {{"-storageType", "-routerPort=1"},
       [](auto& p) { return p.args.storage_type == "-routerPort=1" && p.args.router_port == 0; }},
      {{"-kubeconfig", "/etc/kube/config", "-builderMgr"},
       [](auto& p) { return p.kubeconfig == "/etc/kube/config" && p.args.builder_mgr; }},
  };
  for (const Case& c : cases) {
    Outcome o = Parse(c.args);
    // A fatal check, because the next line dereferences parsed; the stream text shows which row
    // failed and what the parser complained of.
    ASSERT_TRUE(o.parsed) << Join(c.args) << ": " << o.err;
    EXPECT_TRUE(c.check(*o.parsed)) << Join(c.args);
    EXPECT_EQ(o.out + o.err, "") << Join(c.args);
  }
}

TEST(SetupCommandLineArgsTest, BadOptionsComplainShowUsageAndEndWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  };
  // The complaint names the option with one dash however it was typed, and quotes the value
  // unchanged. 9223372036854775808 is 2^63, one past the largest int64_t, so it fails as an
  // integer before the port range matters. 4294967296 is 2^32 and 4294975488 is 2^32 + 8192: cut
  // to 32 bits they would become 0 and 8192, both acceptable ports, so the range has to be checked
  // on the wide value.
  const Case cases[] = {
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"--nosuch=1", "-routerPort=1"}, "flag provided but not defined: -nosuch"},
      {{"-routerPort=1", "-Version"}, "flag provided but not defined: -Version"},
      {{"-routerPort=x"}, R"(invalid value "x" for flag -routerPort: parse error)"},
      {{"-routerPort", ""}, R"(invalid value "" for flag -routerPort: parse error)"},
      {{"-routerPort=80.5"}, R"(invalid value "80.5" for flag -routerPort: parse error)"},
      {{"-webhookPort=9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -webhookPort: value out of range)"},
      // Port options are refused outside 0-65535, not cut down to another port.
      {{"-webhookPort=4294967296"},
       R"(invalid value "4294967296" for flag -webhookPort: port out of range 0-65535)"},
      {{"-webhookPort=4294975488"},
       R"(invalid value "4294975488" for flag -webhookPort: port out of range 0-65535)"},
      {{"-routerPort=65536"}, R"(invalid value "65536" for flag -routerPort: port out of range 0-65535)"},
      {{"-executorPort=-1"}, R"(invalid value "-1" for flag -executorPort: port out of range 0-65535)"},
      {{"-storageServicePort", "0x10000"},
       R"(invalid value "0x10000" for flag -storageServicePort: port out of range 0-65535)"},
      {{"-routerPort"}, "flag needs an argument: -routerPort"},
      {{"-storageType"}, "flag needs an argument: -storageType"},
      {{"-version=maybe"}, R"(invalid boolean value "maybe" for -version: parse error)"},
      {{"-mqt="}, R"(invalid boolean value "" for -mqt: parse error)"},
      {{"---routerPort=1"}, "bad flag syntax: ---routerPort=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const Case& c : cases) {
    Outcome o = Parse(c.args);
    EXPECT_FALSE(o.parsed) << Join(c.args);
    EXPECT_EQ(o.status, 2) << Join(c.args);
    // The streams are split: the complaint alone goes to err and the usage alone to out, each
    // ended by one newline.
    EXPECT_EQ(o.err, c.complaint + "\n") << Join(c.args);
    EXPECT_EQ(o.out, std::string(UsageText()) + "\n") << Join(c.args);
  }
}

// A help request wins over the options before it, and its own value is ignored, so "-help=no"
// still shows the usage. Unlike a bad option it leaves err empty and ends with 0.
TEST(SetupCommandLineArgsTest, HelpShowsUsageAndEndsWithZero) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-help=no"}, {"-routerPort=1", "-h"}}) {
    Outcome o = Parse(args);
    EXPECT_FALSE(o.parsed) << Join(args);
    EXPECT_EQ(o.status, 0) << Join(args);
    EXPECT_EQ(o.err, "") << Join(args);
    EXPECT_EQ(o.out, std::string(UsageText()) + "\n") << Join(args);
  }
}

TEST(SetupCommandLineArgsTest, UsageText) {
  const std::string usage(UsageText());
  EXPECT_THAT(usage, StartsWith("quarvel-bundle: Package of all quarvel microservices: router, executor.\n\n"
                                "Use it to start one or more of the quarvel servers:\n"));
  // The text must not bring its own newline, since the tests above expect exactly one after it in
  // the output.
  EXPECT_NE(usage.back(), '\n');
  // Every service option has its synopsis line.
  for (const char* option :
       {"webhookPort", "canaryConfig", "routerPort", "executorPort", "kubewatcher", "timer", "mqt",
        "mqt_keda", "builderMgr", "storageServicePort", "logger", "version"}) {
    // The line break and two-space indent tie the match to the start of a synopsis line, so a
    // mention in running text doesn't count.
    EXPECT_NE(usage.find(std::string("\n  quarvel-bundle --") + option), std::string::npos) << option;
  }
}

TEST(ParseIntFlagTest, Syntax) {
  struct Case {
    std::string text;
    internal::IntError want;
    // Error rows leave this at 0, and it is not compared for them.
    int64_t value = 0;
  };
  using enum internal::IntError;
  // A leading 0 means octal: "017" is 8 + 7 = 15, while "08" is a syntax error because 8 is no
  // octal digit. An underscore must stand between digits or right after a base prefix, so "1_000"
  // and "0x_1f" pass but "1_", "_1" and "1__0" don't. The limits are lopsided:
  // -9223372036854775808 fits, and the same number without the sign is out of range.
  const Case cases[] = {
      {"8888", kNone, 8888},
      {"+7", kNone, 7},
      {"-7", kNone, -7},
      {"0", kNone, 0},
      {"-0", kNone, 0},
      {"0x1F", kNone, 31},
      {"0X1f", kNone, 31},
      {"0o17", kNone, 15},
      {"017", kNone, 15},
      {"0b101", kNone, 5},
      {"-0x10", kNone, -16},
      {"1_000", kNone, 1000},
      {"0x_1f", kNone, 31},
      {"9223372036854775807", kNone, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", kNone, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", kRange},
      {"-9223372036854775809", kRange},
      {"0xffffffffffffffffff", kRange},
      {"", kSyntax},
      {"-", kSyntax},
      {"08", kSyntax},
      {"0x", kSyntax},
      {"0xg", kSyntax},
      {"1_", kSyntax},
      {"_1", kSyntax},
      {"1__0", kSyntax},
      {" 1", kSyntax},
      {"1e3", kSyntax},
      {"--1", kSyntax},
  };
  for (const Case& c : cases) {
    // No row expects 12345, so a parser that reports success without writing the value is caught.
    int64_t got = 12345;
    EXPECT_EQ(internal::ParseIntFlag(c.text, &got), c.want) << c.text;
    // What a failed parse leaves in the output is not checked, so callers shouldn't rely on it.
    if (c.want == internal::IntError::kNone) {
      EXPECT_EQ(got, c.value) << c.text;
    }
  }
}

TEST(GetServiceNameFromArgsTest, FirstGivenInTracingOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // From the executor on, the rows chain neighbours: executor beats kubewatcher, which beats
  // timer, then mqt, builderMgr, the storage service and mqt_keda. In those rows the losing option
  // comes first on the command line, so argument order can't explain the result. The webhook,
  // canary and logger options alone leave the name unknown.
  const Case cases[] = {
      {{}, "Quarvel-Unknown"},
      {{"-webhookPort=9443"}, "Quarvel-Unknown"},
      {{"-canaryConfig"}, "Quarvel-Unknown"},
      {{"-logger"}, "Quarvel-Unknown"},
      // The webhook is what starts here, but the trace name follows its own order.
      {{"-webhookPort=9443", "-routerPort=8888"}, "Quarvel-Router"},
      {{"-kubewatcher", "-executorPort=8888"}, "Quarvel-Executor"},
      {{"-timer", "-kubewatcher"}, "Quarvel-KubeWatcher"},
      {{"-mqt", "-timer"}, "Quarvel-Timer"},
      {{"-builderMgr", "-mqt"}, "Quarvel-MessageQueueTrigger"},
      {{"-storageServicePort=1", "-builderMgr"}, "Quarvel-BuilderMgr"},
      {{"-mqt_keda", "-storageServicePort=65535"}, "Quarvel-StorageSvc"},
      {{"-mqt_keda", "-logger"}, "Quarvel-Keda-MQTrigger"},
      {{"-routerPort=1"}, "Quarvel-Router"},
  };
  for (const Case& c : cases) {
    Outcome o = Parse(c.args);
    ASSERT_TRUE(o.parsed) << Join(c.args);
    EXPECT_EQ(GetServiceNameFromArgs(o.parsed->args), c.want) << Join(c.args);
  }
}

}  // namespace
}  // namespace quarvel::bundle
