#pragma once
// Runner of the hostile-input harness. A child process runs the cases of one mode from a start index; each case
// builds its input from its own seed, times the parser call and records what escapes it. A case is judged by the
// CPU time of its thread, which a busy machine does not stretch; wall-clock time only catches hangs. A fault no handler takes,
// a hung case or a peak working set over the cap ends the child with a resume line, and the parent starts it again
// behind that case. Test code only: the handlers it installs end the process.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

constexpr double CCaseTimeLimitMs = 1000;                  // one case's parser calls together, in CPU time
constexpr double CCaseWallLimitMs = 10 * CCaseTimeLimitMs;  // the same in wall-clock time: only a hang goes over
constexpr size_t CPeakWorkingSetCap = size_t{128} << 20;   // per child process (one mode)
// Committed memory, touched or not: catches large zero-filled allocations the working set never sees.
constexpr size_t CPeakCommitCap = size_t{384} << 20;
constexpr unsigned CCaseWatchdogMs = 20000;                // a case still running after this is ended as hung
constexpr uint64_t CDefaultSeed = 20240917;

// splitmix64: small, fast and the same on every build.
class TRng {
  public:
    explicit TRng(uint64_t seed) : state_(seed) {}
    uint64_t Next64();
    uint32_t Next() { return static_cast<uint32_t>(Next64() >> 32); }
    uint32_t Below(uint32_t n) { return n ? Next() % n : 0; }
    bool Chance(unsigned percent) { return Below(100) < percent; }

  private:
    uint64_t state_;
};

struct TOptions {
    std::string mode;     // child: the mode to run; parent: "" for all or one name
    uint64_t seed = CDefaultSeed;
    int iterations = 0;   // random cases per mode; 0 = the mode's default
    int start = 0;        // first case index to run
    int only = -1;        // run only this case index
    std::string outDir;   // accepted inputs and results for the model comparison
    std::string seedDir;  // extra seed inputs (form streams made by form2bin.py)
    bool verbose = false;
};

class TCase {
  public:
    TCase(uint64_t seed, std::string name) : rng_(seed), name_(std::move(name)) {}
    TRng& Rng() { return rng_; }
    const std::string& Name() const { return name_; }
    // Appended to the name in reports (the mutations applied).
    void Describe(const std::string& what) { name_ += " " + what; }
    // Runs a parser call with the clocks on (this thread's CPU time and wall-clock time). An exception that
    // escapes it is a failure.
    void Timed(const std::function<void()>& call);
    void Fail(const std::string& why) { failures_.push_back(why); }
    double ElapsedMs() const { return elapsedMs_; }  // CPU time
    double WallMs() const { return wallMs_; }
    const std::vector<std::string>& Failures() const { return failures_; }

  private:
    TRng rng_;
    std::string name_;
    double elapsedMs_ = 0;
    double wallMs_ = 0;
    std::vector<std::string> failures_;
};

class TRunner {
  public:
    explicit TRunner(const TOptions& options);
    const TOptions& Options() const { return options_; }
    // Random cases of this mode (the option, else the mode's default).
    int Iterations(int modeDefault) const { return options_.iterations > 0 ? options_.iterations : modeDefault; }
    // Runs the next case when it is selected; the body builds its input from the case's own generator.
    void Case(const std::string& name, const std::function<void(TCase&)>& body);
    // Folder <out>/<mode>/ for saved inputs and results ("" without --out).
    std::string OutDir() const;
    int Finish();  // prints the summary line; exit code

  private:
    TOptions options_;
    int next_ = 0;
    int run_ = 0;
    int failed_ = 0;
    double slowestMs_ = 0;
    std::string slowest_;
};

using TModeProc = void (*)(TRunner&);
struct TModeEntry {
    const char* name;
    TModeProc proc;
};
extern const TModeEntry MODES[];
extern const size_t MODES_COUNT;

int RunChild(const TOptions& options);
// Runs every mode (or options.mode) in child processes of this program; `sibling` runs the branding mode of the
// second edition when it exists. Exit code 0 when no case failed.
int RunParent(const TOptions& options, const std::wstring& sibling);

uint64_t PeakWorkingSet();
uint64_t PeakCommit();  // PeakPagefileUsage
std::string Hex32(uint32_t v);
