/*
 * Checks how a raw number becomes a gauge value, rounded to one decimal with ties to even, and how
 * tags are joined and the remaining fields left at their defaults.
 */
#include "agent/funcs/common.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace agent::funcs {
namespace {

TEST(GaugeValue, RoundsToTheNearestTenthFromTheExactValue) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in, want;
  } cases[] = {
      {0.35, 0.3},    // the double nearest 0.35 lies just below it
      {12.25, 12.2},  // an exact tie goes to the even digit
      {0.25, 0.2},
      {0.75, 0.8},
      {12.26, 12.3},
      {0.0004, 0},
      {-0.04, -0.0},
      {99.95, 100},  // 99.95 is stored just above: rounds up
      {123456789.96, 123456790},
      {inf, inf},
      {-inf, -inf},
  };
  for (const auto& c : cases) {
    MetricValue v = GaugeValue("sys.host.loadavg1min", c.in);
    // Compares exactly, without a tolerance, though -0.0 equals 0, so the sign of a zero is not
    // checked.
    EXPECT_EQ(v.value(), c.want) << c.in;
  }
  // Kept out of the table because NaN is not equal even to itself.
  EXPECT_TRUE(std::isnan(GaugeValue("m", std::nan("")).value()));
}

TEST(GaugeValue, FieldsAndTags) {
  MetricValue v = GaugeValue("sys.host.loadavg1min", 0.35);
  EXPECT_EQ(v.metric(), "sys.host.loadavg1min");
  EXPECT_EQ(v.metrictype(), "gauge");
  EXPECT_EQ(v.tags(), "");
  EXPECT_EQ(v.endpoint(), "");
  EXPECT_EQ(v.timestamp(), 0);
  EXPECT_EQ(v.frequency(), 0);

  EXPECT_EQ(GaugeValue("m", 1, {"cpu=cpu0"}).tags(), "cpu=cpu0");
  EXPECT_EQ(GaugeValue("m", 1, {"a=1", "b=2"}).tags(), "a=1,b=2");
  // Nothing is escaped: a comma inside a tag looks the same as the comma that joins two.
  EXPECT_EQ(GaugeValue("m", 1, {"device=/dev/a,b=c"}).tags(), "device=/dev/a,b=c");
  EXPECT_EQ(NewMetricValue("m", 1, "counter").metrictype(), "counter");
}

}  // namespace
}  // namespace agent::funcs
