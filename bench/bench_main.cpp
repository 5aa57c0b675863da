// The benchmarks' main: the trace goes to /dev/null, results to standard error as they
// come, and the comparisons as Markdown to the file named by --kirvo_ratios=FILE.
#include "bench.h"
#include "mount_sandbox.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>

namespace kirvo::bench {
namespace {

struct Comparison {
    std::string table;
    std::string subject;
    std::string baseline;
    double target;
};

std::vector<Comparison>& Comparisons() {
    static std::vector<Comparison> comparisons;
    return comparisons;
}

// Keeps each run's real time per iteration, in microseconds, beside the console output.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Repeated runs count by their mean alone.
            const bool bMean = run.run_type == Run::RT_Iteration || run.aggregate_name == "mean";
            if (!run.error_occurred && bMean) {
                const double nPerSecond = benchmark::GetTimeUnitMultiplier(run.time_unit);
                std::string name = run.benchmark_name();
                // Every benchmark here uses real time, which the name ends with.
                if (const auto nSuffix = name.rfind("/real_time"); nSuffix != std::string::npos) {
                    name.erase(nSuffix);
                }
                m_micros[name] = run.GetAdjustedRealTime() / nPerSecond * 1e6;
                const auto rate = run.counters.find("req_per_s");
                const auto p99 = run.counters.find("p99_us");
                if (rate != run.counters.end() && p99 != run.counters.end()) {
                    m_load[name] = {rate->second.value, p99->second.value};
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void WriteComparisons(std::ostream& out) const {
        std::string table;
        for (const Comparison& c : Comparisons()) {
            if (c.table != table) {
                table = c.table;
                out << "\n### " << table << "\n\n| measured | µs | against | µs | ratio | target |"
                    << " met |\n|---|---|---|---|---|---|---|\n";
            }
            const auto subject = m_micros.find(c.subject);
            const auto baseline = m_micros.find(c.baseline);
            if (subject == m_micros.end() || baseline == m_micros.end()) {
                out << "| " << c.subject << " | not run | " << c.baseline << " | | | " << c.target
                    << " | skipped |\n";
                continue;
            }
            const double ratio = subject->second / baseline->second;
            char szRow[512];
            std::snprintf(szRow, sizeof szRow, "| %s | %.2f | %s | %.2f | %.3f | %.2f | %s |\n",
                          c.subject.c_str(), subject->second, c.baseline.c_str(), baseline->second,
                          ratio, c.target, ratio <= c.target ? "yes" : "**no**");
            out << szRow;
        }
        if (!m_load.empty()) {
            out << "\n### Requests per second and 99th-percentile latency\n\n"
                << "| measured | requests/s | p99 µs |\n|---|---|---|\n";
            for (const auto& [name, load] : m_load) {
                char szRow[256];
                std::snprintf(szRow, sizeof szRow, "| %s | %.0f | %.1f |\n", name.c_str(),
                              load.first, load.second);
                out << szRow;
            }
        }
    }

private:
    std::map<std::string, double> m_micros;
    // Benchmarks under load: requests per second and p99 latency in microseconds.
    std::map<std::string, std::pair<double, double>> m_load;
};

} // namespace

void Compare(const std::string& table, const std::string& subject, const std::string& baseline,
             double target) {
    Comparisons().push_back({table, subject, baseline, target});
}

} // namespace kirvo::bench

int main(int argc, char** argv) {
    // Mounts made later must be private to this process, and a namespace holds only the
    // thread that entered it: enter before any thread starts.
    kirvo::test::EnterMountSandbox();
    const char* pszRatios = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--kirvo_ratios=", 15) == 0) {
            pszRatios = argv[i] + 15;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        return 1;
    }
    kirvo::bench::RecordingReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (pszRatios != nullptr) {
        std::ofstream out(pszRatios);
        reporter.WriteComparisons(out);
    }
    benchmark::Shutdown();
    return 0;
}
