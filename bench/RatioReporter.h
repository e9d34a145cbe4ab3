// Collects each benchmark's real time per iteration and its counters while
// printing as usual, so that a benchmark program can set its figures against
// each other at the end of the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration) {
                // By name, and with its arguments ("BM_X/64") where it has any.
                times[run.run_name.function_name] = run.GetAdjustedRealTime();
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
            for (const auto& [name, counter] : run.counters) {
                counters[run.run_name.function_name + "." + name] = counter.value;
            }
        }
    }
    std::map<std::string, double> times;    // by benchmark, in the run's time unit
    std::map<std::string, double> counters; // by "benchmark.counter"
};
