// What a run makes of each occurrence its finders report: whether it is
// the one looked for (--id), whether it counts as found, and what is printed
// and stopped for it (every occurrence, -l, -q). Knows nothing of inputs,
// threads or output.
#pragma once

#include "marker_texture/marker_texture.hpp"

#include <cstddef>

namespace sealfind {

// What is printed for the inputs that hold a marker or record.
enum class Report {
    occurrences,         // every occurrence
    files_with_matches,  // each such input's path, once; its search stops at the first
    quiet,               // nothing; the run stops at the first
};

class MatchPolicy {
public:
    // `wanted`: --id's bytes, or none; they must outlive the policy.
    MatchPolicy(Report report, const char* wanted, std::size_t wanted_length)
        : report_(report), wanted_(wanted), wanted_length_(wanted_length)
    {
    }

    struct Decision {
        bool found = false;             // a marker or record looked for: the run's status is 0
        bool print_occurrence = false;  // one line for the occurrence
        bool print_input = false;       // one line naming the input
        bool stop_input = false;        // the input's search ends here
        bool stop_run = false;          // no input after this one is searched or printed
    };
    Decision decide(const marker_texture::Occurrence& occurrence) const;

    Report report() const { return report_; }

private:
    Report report_;
    const char* wanted_;
    std::size_t wanted_length_;
};

}  // namespace sealfind
