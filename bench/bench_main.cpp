// The benchmarks' main: the trace goes to /dev/null, results to standard error as they
// come, and the comparisons as Markdown to the file named by --kirvo_ratios=FILE, with the
// points of each plotted series beside it as SERIES.dat.
//
// Every comparison is a ratio of medians over the repetitions of one run (scripts/bench.sh
// asks for 10, interleaved at random), shown with the least and the greatest ratio of the
// i-th repetitions of the two.
#include "bench.h"
#include "mount_sandbox.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>

namespace kirvo::bench {
namespace {

// Built at first use rather than as a global, because backend_bench.cpp calls Compare from the
// initializer of a namespace-scope constant, which runs before main and in no fixed order against
// this file's own globals. The order of registration is the order of the rows.
std::vector<Comparison>& Comparisons() {
    static std::vector<Comparison> comparisons;
    return comparisons;
}

std::vector<Figures>& Tables() {
    static std::vector<Figures> tables;
    return tables;
}

// Takes a copy, so that sorting leaves the caller's samples in the order of the repetitions, which
// FigureOf pairs by index. The values must not be empty; Samples and Counter return null instead
// of an empty vector. An even count gives the mean of the middle two: {4, 1, 3, 2} gives 2.5.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Figure {
    double ratio;
    double least;
    double greatest;
    double subject;
    double baseline;
    std::size_t nRepetitions;
};

// Keeps each repetition's real time per iteration, in microseconds, and its counters.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    // May be called many times in a run, so each call appends to what earlier ones stored.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Aggregate rows (mean, median and the like) would otherwise count as further
            // repetitions, and a failed run has no time worth keeping. A benchmark whose every
            // repetition failed therefore has no samples and is written as "not run".
            if (run.error_occurred || run.run_type != Run::RT_Iteration) {
                continue;
            }
            std::string name = run.benchmark_name();
            // UseRealTime and UseManualTime add these to the name, while comparisons are
            // registered without them. An iteration count stands before the suffix and stays:
            // "records/change/100000/iterations:10/manual_time" is kept as
            // "records/change/100000/iterations:10".
            for (const char* pszSuffix : {"/real_time", "/manual_time"}) {
                if (const auto n = name.rfind(pszSuffix); n != std::string::npos) {
                    name.erase(n);
                }
            }
            // Units per second, 1e3 for milliseconds: a time of 250 ms becomes 250 / 1e3 * 1e6 =
            // 250000 µs, so that benchmarks registered in different units can be compared.
            const double nPerSecond = benchmark::GetTimeUnitMultiplier(run.time_unit);
            auto& samples = m_samples[name];
            samples[Measure::Time].push_back(run.GetAdjustedRealTime() / nPerSecond * 1e6);
            if (const auto it = run.counters.find("req_per_s"); it != run.counters.end()) {
                samples[Measure::Rate].push_back(it->second.value);
            }
            if (const auto it = run.counters.find("p99_us"); it != run.counters.end()) {
                samples[Measure::P99].push_back(it->second.value);
            }
            for (const auto& [sCounter, counter] : run.counters) {
                m_counters[name][sCounter].push_back(counter.value);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Subject {10, 12, 11} against baseline {5, 4, 5.5} gives medians 11 and 5, so a ratio of 2.2,
    // while the pairs give 2, 3 and 2, so least 2 and greatest 3. Nothing is returned when either
    // side has no samples.
    std::optional<Figure> FigureOf(const Comparison& c) const {
        const std::vector<double>* pSubject = Samples(c.subject, c.measure);
        const std::vector<double>* pBaseline = Samples(c.baseline, c.measure);
        if (pSubject == nullptr || pBaseline == nullptr) {
            return std::nullopt;
        }
        Figure figure{};
        figure.subject = Median(*pSubject);
        figure.baseline = Median(*pBaseline);
        figure.ratio = figure.subject / figure.baseline;
        // The medians use every sample, but pairs exist only up to the shorter side, when some
        // repetitions of one benchmark failed.
        figure.nRepetitions = std::min(pSubject->size(), pBaseline->size());
        // Starts from the first pair, since a least left at the zero of figure{} could never rise
        // to a real ratio.
        figure.least = figure.greatest = (*pSubject)[0] / (*pBaseline)[0];
        for (std::size_t i = 1; i < figure.nRepetitions; ++i) {
            const double ratio = (*pSubject)[i] / (*pBaseline)[i];
            figure.least = std::min(figure.least, ratio);
            figure.greatest = std::max(figure.greatest, ratio);
        }
        return figure;
    }

    void WriteComparisons(std::ostream& out, const std::string& seriesStem) const {
        std::string table;
        std::map<std::string, std::ofstream> series;
        for (const Comparison& c : Comparisons()) {
            // A heading is written whenever the name differs from the row before, so the
            // comparisons of one table have to be registered one after another. The first of them
            // sets the unit in the heading for all.
            if (c.table != table) {
                table = c.table;
                out << "\n### " << table << "\n\n| measured | median " << Unit(c.measure)
                    << " | against | median " << Unit(c.measure)
                    << " | ratio of medians | least–greatest | target | met |\n"
                    << "|---|---|---|---|---|---|---|---|\n";
            }
            const auto figure = FigureOf(c);
            const char* pszTarget = c.measure == Measure::Rate ? "≥ " : "≤ ";
            if (!figure) {
                out << "| " << c.subject << " | not run | " << c.baseline << " | | | | "
                    << pszTarget << c.target << " | skipped |\n";
                continue;
            }
            // Judged on the unrounded ratio: 1.0304 against a target of 1.03 is shown as 1.030 and
            // is not met.
            const bool bMet =
                c.measure == Measure::Rate ? figure->ratio >= c.target : figure->ratio <= c.target;
            char szRow[768];
            std::snprintf(szRow, sizeof szRow,
                          "| %s | %.2f | %s | %.2f | %.3f | %.3f–%.3f | %s%.2f | %s |\n",
                          c.subject.c_str(), figure->subject, c.baseline.c_str(), figure->baseline,
                          figure->ratio, figure->least, figure->greatest, pszTarget, c.target,
                          bMet ? "yes" : "**no**");
            out << szRow;
            if (!c.series.empty()) {
                // The file is opened, and emptied, at the first measured point of its series. It
                // stays open until this method returns, so points from later tables still follow
                // it.
                auto [it, bNew] = series.try_emplace(c.series);
                if (bNew) {
                    it->second.open(seriesStem + c.series + ".dat");
                    it->second << "# x subject baseline ratio least greatest\n";
                }
                it->second << c.x << ' ' << figure->subject << ' ' << figure->baseline << ' '
                           << figure->ratio << ' ' << figure->least << ' ' << figure->greatest
                           << '\n';
            }
        }
    }

    void WriteFigures(std::ostream& out) const {
        for (const Figures& figures : Tables()) {
            out << "\n### " << figures.table << "\n\n| measured |";
            for (const auto& [sCounter, nBound] : figures.bounds) {
                out << " median " << sCounter << " | bound |";
            }
            out << " met |\n|---|";
            for (std::size_t i = 0; i < figures.bounds.size(); ++i) {
                out << "---|---|";
            }
            out << "---|\n";
            for (const std::string& sBenchmark : figures.benchmarks) {
                out << "| " << sBenchmark << " |";
                bool bMet = true;
                for (const auto& [sCounter, nBound] : figures.bounds) {
                    const std::vector<double>* pValues = Counter(sBenchmark, sCounter);
                    if (pValues == nullptr) {
                        out << " not run | ≤ " << nBound << " |";
                        // A counter that was never recorded fails the whole row, where a
                        // comparison without samples is only marked skipped.
                        bMet = false;
                        continue;
                    }
                    const double nMedian = Median(*pValues);
                    char szCell[64];
                    std::snprintf(szCell, sizeof szCell, " %.3f | ≤ %g |", nMedian, nBound);
                    out << szCell;
                    bMet = bMet && nMedian <= nBound;
                }
                out << (bMet ? " yes |\n" : " **no** |\n");
            }
        }
    }

private:
    static const char* Unit(Measure measure) { return measure == Measure::Rate ? "calls/s" : "µs"; }

    // Null both for a benchmark that never ran and for one without this measure, so callers may
    // index the first sample unchecked.
    const std::vector<double>* Samples(const std::string& name, Measure measure) const {
        const auto it = m_samples.find(name);
        if (it == m_samples.end()) {
            return nullptr;
        }
        const auto found = it->second.find(measure);
        return found == it->second.end() || found->second.empty() ? nullptr : &found->second;
    }

    const std::vector<double>* Counter(const std::string& name, const std::string& counter) const {
        const auto it = m_counters.find(name);
        if (it == m_counters.end()) {
            return nullptr;
        }
        const auto found = it->second.find(counter);
        return found == it->second.end() || found->second.empty() ? nullptr : &found->second;
    }

    // Keyed by the name without its time suffix; index i is the i-th repetition that was kept.
    std::map<std::string, std::map<Measure, std::vector<double>>> m_samples;
    // Each benchmark's counters, a value a repetition.
    std::map<std::string, std::map<std::string, std::vector<double>>> m_counters;
};

} // namespace

// Names are looked up only when the tables are written, so a comparison may be registered before
// its benchmarks. A misspelt name shows up as "not run".
void Compare(Comparison comparison) {
    Comparisons().push_back(std::move(comparison));
}

void Tabulate(Figures figures) {
    Tables().push_back(std::move(figures));
}

} // namespace kirvo::bench

int main(int argc, char** argv) {
    // Mounts made later must be private to this process, and a namespace holds only the
    // thread that entered it: enter before any thread starts.
    kirvo::test::EnterMountSandbox();
    // A thousand clients on kept connections to two devices, and the server's ends.
    rlimit files{};
    // Raising the soft limit up to the hard one needs no privilege. If it fails, the run goes on
    // with the old limit.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    const char* pszRatios = nullptr;
    // The argument is only read, not removed; if it is given twice, the last one counts.
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--kirvo_ratios=", 15) == 0) {
            pszRatios = argv[i] + 15;
        }
    }
    benchmark::Initialize(&argc, argv);
    // After Initialize, so that its --help text still reaches the terminal. The reporter's streams
    // are set to standard error below, since its default is standard output.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        return 1;
    }
    kirvo::bench::RecordingReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (pszRatios != nullptr) {
        std::ofstream out(pszRatios);
        std::string stem = pszRatios;
        // Keeps the directory with its slash: "out/ratios.md" gives "out/". With no slash, rfind
        // returns npos, npos + 1 wraps to 0 and the stem becomes empty, so the series files land
        // in the working directory.
        stem.erase(stem.rfind('/') + 1);
        reporter.WriteComparisons(out, stem);
        reporter.WriteFigures(out);
    }
    benchmark::Shutdown();
    return 0;
}
