/*
 * Drives line_budget through a table of arrival patterns on a fake clock, counting the admitted
 * lines and collecting every non-zero drop count. A drop count must only ever arrive together with
 * an admitted line.
 */
#include "line_budget.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct arrivals {
  int at_ms;  // on the fake clock
  int lines;  // arriving at that moment
};

struct budget_case {
  const char *name;
  long per_second;
  std::vector<arrivals> input;
  int logged;                 // lines admitted in all
  std::vector<long> reports;  // the drop counts handed out, in order
};

}  // namespace

TEST(line_budget_test, AdmitsPerSecondAndReportsDropsOnce) {
  // Third case worked through: 10 lines at 500 ms open a window that ends at 1500 ms, so the 3
  // lines at 1200 ms and the 1 at 1499 ms are dropped. The line at 1500 ms opens the next window
  // and carries the count 4.
  const budget_case cases[] = {
      {"within the allowance", 10, {{0, 10}, {1000, 1}}, 11, {}},
      {"excess counted, reported with the next second's first line", 10, {{0, 15}, {1000, 1}}, 11, {5}},
      {"a second runs from the window's first line", 10, {{500, 10}, {1200, 3}, {1499, 1}, {1500, 1}}, 11, {4}},
      {"reported however late the next line comes", 10, {{0, 12}, {60000, 1}}, 11, {2}},
      {"each window reports its own drops once", 10, {{0, 12}, {1000, 12}, {2000, 1}, {3000, 1}}, 22, {2, 2}},
      {"another allowance", 1, {{0, 3}, {999, 1}, {1000, 1}}, 2, {3}},
  };
  for (const budget_case &c : cases) {
    line_budget budget(c.per_second);
    const line_budget::clock::time_point epoch{};  // steady_clock's own epoch; any origin works
    int logged = 0;
    std::vector<long> reports;
    for (const arrivals &a : c.input) {
      for (int i = 0; i < a.lines; ++i) {
        const line_budget::verdict v = budget.admit(epoch + std::chrono::milliseconds(a.at_ms));
        if (v.log) ++logged;
        if (v.dropped != 0) {
          EXPECT_TRUE(v.log) << c.name << ": a report comes with an admitted line";
          reports.push_back(v.dropped);
        }
      }
    }
    EXPECT_EQ(logged, c.logged) << c.name;
    EXPECT_EQ(reports, c.reports) << c.name;
  }
}
