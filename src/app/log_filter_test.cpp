/*
 * Runs filter texts through the parser and asks the resulting filter about levels and targets, so
 * parsing and matching are checked together. The default and the fallback for the environment
 * value are compared as whole directive lists, which also fixes the order of their entries.
 */
#include "app/log_filter.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::app {
namespace {

using core::log::Level;

// Each row gives a filter text, one record and the expected answer. Where several directives
// match, the row shows which of them decides.
TEST(LogFilter, LongestMatchingPrefixDecides) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool want;
  };
  const Case cases[] = {
      {"info", Level::Info, "velmora", true},
      {"info", Level::Debug, "velmora", false},
      {"info", Level::Error, "velmora::fx", true},
      {"warn,velmora::midi=debug", Level::Debug, "velmora::midi", true},
      {"warn,velmora::midi=debug", Level::Debug, "velmora::midi::ports", true},
      {"warn,velmora::midi=debug", Level::Info, "velmora::fx", false},
      {"warn,velmora::midi=debug", Level::Warn, "velmora::fx", true},
      // A prefix is a plain text prefix of the target, not only a whole module path.
      {"warn,velmora::midi=debug", Level::Debug, "velmora::midifile", true},
      {"warn,velmora::midi=debug", Level::Debug, "velmora::mid", false},
      {"warn,velmora::midi::ports=debug", Level::Debug, "velmora::midi", false},
      // The longer prefix wins even when it is more severe than the shorter one.
      {"velmora=trace,velmora::fx=error", Level::Warn, "velmora::fx::chain", false},
      {"velmora=trace,velmora::fx=error", Level::Trace, "velmora::synth", true},
      // No matching directive: disabled.
      {"velmora::fx=trace", Level::Error, "velmora::midi", false},
      {"velmora::fx=trace", Level::Trace, "velmora::fx", true},
      {"velmora::fx", Level::Trace, "velmora::fx", true},  // a target alone admits every level
      {"off", Level::Error, "velmora", false},
      {"info,velmora::fx=off", Level::Error, "velmora::fx", false},
      {"INFO, Velmora::FX = Debug ", Level::Debug, "Velmora::FX", true},  // level words in any case
      {"debug,info", Level::Debug, "velmora", false},  // the later directive for a target wins
  };
  for (const Case& c : cases) {
    ParsedLogFilter parsed = parse_log_filter(c.filter);
    // The texts in the table are all well formed, so a problem here means that the parser refused
    // valid input, and the answer below would rest on a shorter list.
    EXPECT_TRUE(parsed.problems.empty()) << c.filter;
    EXPECT_EQ(parsed.filter.enabled(c.level, c.target), c.want) << c.filter << " / " << c.target;
  }
}

TEST(LogFilter, DefaultIsInfoWithTheDecoderModulesAtWarn) {
  const LogFilter f = default_log_filter();
  EXPECT_TRUE(f.enabled(Level::Info, "velmora"));
  EXPECT_FALSE(f.enabled(Level::Debug, "velmora::fx"));
  for (std::string_view t : kDecoderQuietTargets) {
    EXPECT_FALSE(f.enabled(Level::Info, t)) << t;
    EXPECT_TRUE(f.enabled(Level::Warn, t)) << t;
    // A target below a quiet one inherits its Warn level, because the quiet target is a prefix of
    // it.
    EXPECT_FALSE(f.enabled(Level::Info, std::string(t) + "::frame")) << t;
  }
  // Neither quiet target is a prefix of this one, so the directive without a target decides and
  // Info passes.
  EXPECT_TRUE(f.enabled(Level::Info, "velmora::platform::decode"));
  // Warn is less verbose than Info, so the two quiet entries do not change the maximum.
  EXPECT_EQ(f.most_verbose(), Level::Info);
}

TEST(LogFilter, EnvironmentValueFallsBackToTheDefault) {
  const std::string blank = "  ";
  const std::string junk = "velmora=loud";
  // One unreadable and one good directive: the result must hold just the good one, without the
  // default entries.
  const std::string mixed = "velmora=loud,debug";
  EXPECT_EQ(log_filter_from_env_value(nullptr).filter.directives(), default_log_filter().directives());
  EXPECT_EQ(log_filter_from_env_value(&blank).filter.directives(), default_log_filter().directives());

  ParsedLogFilter j = log_filter_from_env_value(&junk);
  EXPECT_EQ(j.filter.directives(), default_log_filter().directives());
  ASSERT_EQ(j.problems.size(), 1u);
  EXPECT_NE(j.problems[0].find("loud"), std::string::npos);

  // A bad directive is left out; the good ones stay and replace the default.
  ParsedLogFilter m = log_filter_from_env_value(&mixed);
  EXPECT_EQ(m.problems.size(), 1u);
  EXPECT_EQ(m.filter.directives(), (std::vector<LogDirective>{{"", Level::Debug}}));
  // With the default's Warn entries gone, the single empty target at Debug matches everything,
  // decoder targets included.
  EXPECT_TRUE(m.filter.enabled(Level::Debug, "velmora::platform::decode::mp3"));
}

TEST(LogFilter, MostVerboseLevel) {
  EXPECT_EQ(parse_log_filter("error").filter.most_verbose(), Level::Error);
  EXPECT_EQ(parse_log_filter("off").filter.most_verbose(), Level::Off);
  // The maximum is taken over all directives whatever their targets, so one narrow Debug entry
  // raises it above the general Warn.
  EXPECT_EQ(parse_log_filter("warn,velmora::midi=debug").filter.most_verbose(), Level::Debug);
  EXPECT_EQ(parse_log_filter("velmora::fx").filter.most_verbose(), Level::Trace);
}

}  // namespace
}  // namespace velmora::app
