// What each occurrence means under each report mode and --id: a table of
// every kind against every mode, with and without the identifier looked for.
#include "tool/match_policy.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace mt = marker_texture;
using sealfind::MatchPolicy;
using sealfind::Report;

// Damaged occurrences are never found in any mode. The occurrences mode still prints them.
// Files_with_matches prints the input and stops it. Quiet stops the whole run. A --id that
// differs, even as a prefix or an extension, makes a marker or record not found.
TEST(MatchPolicy, EachKindUnderEachModeAndIdentifier)
{
    struct Case {
        Report report;
        mt::OccurrenceKind kind;
        const char* wanted;  // --id, or none
        // found, print_occurrence, print_input, stop_input, stop_run
        bool expected[5];
    };
    using K = mt::OccurrenceKind;
    const Case cases[] = {
        {Report::occurrences, K::marker, nullptr, {true, true, false, false, false}},
        {Report::occurrences, K::record, nullptr, {true, true, false, false, false}},
        {Report::occurrences, K::damaged, nullptr, {false, true, false, false, false}},
        {Report::occurrences, K::marker, "level-7", {true, true, false, false, false}},
        {Report::occurrences, K::marker, "level-8", {false, false, false, false, false}},
        {Report::occurrences, K::damaged, "level-7", {false, true, false, false, false}},
        {Report::files_with_matches, K::marker, nullptr, {true, false, true, true, false}},
        {Report::files_with_matches, K::record, nullptr, {true, false, true, true, false}},
        {Report::files_with_matches, K::damaged, nullptr, {false, false, false, false, false}},
        {Report::files_with_matches, K::record, "level-8", {false, false, false, false, false}},
        {Report::quiet, K::marker, nullptr, {true, false, false, true, true}},
        {Report::quiet, K::record, "level-7", {true, false, false, true, true}},
        {Report::quiet, K::damaged, nullptr, {false, false, false, false, false}},
        {Report::quiet, K::record, "level-", {false, false, false, false, false}},  // a prefix is another identifier
        {Report::quiet, K::record, "level-70", {false, false, false, false, false}},
    };
    // The occurrence's identifier is always "level-7", so each case's wanted value alone decides
    // whether it matches.
    const std::string identifier = "level-7";
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.report) << " " << static_cast<int>(c.kind) << " "
                                        << (c.wanted != nullptr ? c.wanted : "(none)"));
        // Without --id the pointer is null and the length is 0, so every intact marker or record
        // counts.
        const MatchPolicy policy(c.report, c.wanted, c.wanted != nullptr ? std::strlen(c.wanted) : 0);
        mt::Occurrence occurrence;
        occurrence.kind = c.kind;
        occurrence.identifier = reinterpret_cast<const std::uint8_t*>(identifier.data());
        occurrence.identifier_length = identifier.size();
        // The decision depends only on the occurrence's kind and identifier. Offset and damage are
        // left unset.
        const MatchPolicy::Decision d = policy.decide(occurrence);
        const bool got[5] = {d.found, d.print_occurrence, d.print_input, d.stop_input, d.stop_run};
        for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i], c.expected[i]) << "field " << i;
    }
}
