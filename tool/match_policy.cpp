#include "tool/match_policy.hpp"

#include <cstring>

namespace sealfind {

MatchPolicy::Decision MatchPolicy::decide(const marker_texture::Occurrence& occurrence) const
{
    Decision decision;
    if (wanted_ != nullptr && (occurrence.identifier_length != wanted_length_ ||
                               std::memcmp(occurrence.identifier, wanted_, wanted_length_) != 0))
        return decision;  // not the one looked for: as if it were not there
    // A damaged record is printed, but finds nothing: it ends no search.
    decision.found = occurrence.kind != marker_texture::OccurrenceKind::damaged;
    switch (report_) {
    case Report::occurrences:
        decision.print_occurrence = true;
        break;
    case Report::files_with_matches:
        decision.print_input = decision.found;
        decision.stop_input = decision.found;
        break;
    case Report::quiet:
        decision.stop_input = decision.found;
        decision.stop_run = decision.found;
        break;
    }
    return decision;
}

}  // namespace sealfind
