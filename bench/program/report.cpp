/*
 * Reads benchmark settings from the environment, reduces samples to medians and quartiles, and
 * prints tab-separated result rows. Median and Spread both rest on Quantile, so they share its
 * interpolation.
 */
#include "bench/program/report.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace kartozweb::bench {

int EnvInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  // Zero, negative and non-numeric values give the fallback too.
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

std::vector<std::string> EnvList(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  // A variable set to nothing counts as unset; "a,,b" keeps its empty middle item.
  std::istringstream items(value != nullptr && *value != '\0' ? value : fallback);
  std::vector<std::string> out;
  for (std::string item; std::getline(items, item, ',');) out.push_back(item);
  return out;
}

double Quantile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // A fractional index, so p must lie in 0..1: for 10, 20, 30, 40 and p = 0.25 it is 0.75, giving
  // 17.5.
  const double at = p * static_cast<double>(v.size() - 1);
  const auto below = static_cast<std::size_t>(at);
  // At p = 1 `below` is already the last index.
  const std::size_t above = std::min(below + 1, v.size() - 1);
  return v[below] + (v[above] - v[below]) * (at - static_cast<double>(below));
}

double Median(std::vector<double> v) { return Quantile(std::move(v), 0.5); }

std::string Format(const char* format, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

std::string Spread(const std::vector<double>& ratios) {
  return Format("%.3fx", Median(ratios)) + Format(" (quartiles %.3f", Quantile(ratios, 0.25)) +
         Format("-%.3f)", Quantile(ratios, 0.75));
}

std::string Aim(double ratio, double aim) {
  // The unrounded ratio decides: 1.204 misses an aim of 1.2.
  return Format("<= %.2fx: ", aim) + (ratio <= aim ? "met" : "MISSED");
}

void TableRow(const std::string& what, const std::string& ours, const std::string& baseline,
              const std::string& value, const std::string& aim) {
  std::printf("table-row\t%s\t%s\t%s\t%s\t%s\n", what.c_str(), ours.c_str(), baseline.c_str(),
              value.c_str(), aim.c_str());
}

}  // namespace kartozweb::bench
