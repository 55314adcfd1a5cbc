// What the session benchmarks share for their settings and figures: environment settings,
// medians and quartiles, and the "table-row" lines that bench/run gathers into its table.
#pragma once

#include <string>
#include <vector>

namespace kartozweb::bench {

// A positive number from the environment, else `fallback`.
int EnvInt(const char* name, int fallback);
// A comma-separated list from the environment, else `fallback`'s items.
std::vector<std::string> EnvList(const char* name, const std::string& fallback);

// The p-quantile, interpolated between the two nearest values (p = 0.5: the median).
double Quantile(std::vector<double> v, double p);
double Median(std::vector<double> v);

std::string Format(const char* format, double value);
// "1.031x (quartiles 0.982-1.074)": the quartiles say how far single values spread, so
// whether a figure beside an aim is the program's or the noise's.
std::string Spread(const std::vector<double>& ratios);
// "<= 1.05x: met" or "<= 1.05x: MISSED".
std::string Aim(double ratio, double aim);
// One row of bench/run's table, tab-separated.
void TableRow(const std::string& what, const std::string& ours, const std::string& baseline,
              const std::string& value, const std::string& aim);

}  // namespace kartozweb::bench
