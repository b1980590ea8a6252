// What is written where, on every system: the decision, over the steps
// that each system gives (write_steps.hpp).
//
// A regular file is opened for writing first, without changing it: that is
// the system's check that the runner may write it. It is then replaced by a
// complete new file where nobody can tell the two apart, and written in
// place everywhere else; it is never removed. Nothing is published over a
// file that someone else made or replaced meanwhile: a file that lost its
// name, and a new name taken meanwhile, send the run back to looking at
// PATH, a few times at most.
#include "platform/write_steps.hpp"

#include <cstdio>
#include <cstring>

namespace platform {

namespace write {

bool write_all(Handle file, const void* bytes, std::size_t size, std::size_t& written, Error& error)
{
    const char* const at = static_cast<const char*>(bytes);
    written = 0;
    while (written < size) {
        const std::size_t count = write_some(file, at + written, size - written, error);
        if (count == 0) return false;
        written += count;
    }
    return true;
}

bool hidden_name(const char* base, const char* tag, unsigned long process, unsigned attempt, char* out,
                 std::size_t size)
{
    // At most 200 bytes of the base, ending with a whole UTF-8 character,
    // so that the name stays within what file systems allow (255).
    std::size_t kept = std::strlen(base);
    if (kept > 200) {
        kept = 200;
        while (kept > 0 && (static_cast<unsigned char>(base[kept]) & 0xC0) == 0x80) --kept;
    }
    const int length = std::snprintf(out, size, ".%.*s.%s-%lu-%u", static_cast<int>(kept), base, tag, process, attempt);
    return length > 0 && static_cast<std::size_t>(length) < size;
}

}  // namespace write

namespace {

using namespace write;

// How many times PATH is looked at again after it was replaced, removed or
// taken meanwhile; and how many times a new file takes again the access of
// an old one that keeps changing.
constexpr int max_attempts = 8;
constexpr int max_retakes = 4;

// One write to `file`, then its close, whose failure fails the write.
bool write_and_close(File& file, const void* bytes, std::size_t size, Error& error)
{
    Error close_error;
    std::size_t count = 0;
    const bool written = write_all(file.handle(), bytes, size, count, error);
    if (file.close(close_error) || !written) return written;
    error = close_error;
    return false;
}

// A device, a FIFO, or anything else that is not a regular file: written
// as it is, never replaced or removed.
bool write_to_path(const char* path, const Place& place, const void* bytes, std::size_t size, Error& error)
{
    File file;
    return open_path(path, place, file, error) && write_and_close(file, bytes, size, error);
}

// Ends an attempt that made a new file: its name goes, if it has one. Where
// that fails the attempt has failed, whatever `step` said, so that nothing
// else is tried while a name is left.
Step drop_new(const Place& place, NewFile& made, Step step, WriteOutcome& outcome)
{
    return remove_new(place, made, outcome) ? step : Step::failed;
}

// The new file, with its whole content, still unseen; `declined` where the
// folder or the file system turned it away.
Step write_new(const Place& place, const OldFile* old, const void* bytes, std::size_t size, const char* tag,
               NewFile& made, Error& error)
{
    std::size_t written = 0;
    if (create_new(place, old, tag, made, error) && write_all(made.file.handle(), bytes, size, written, error))
        return Step::done;
    return refusal(error) ? Step::declined : Step::failed;
}

// A name that does not exist yet gets a new file, written in full, then
// linked in where nothing has taken the name meanwhile.
Step write_new_name(const Place& place, const void* bytes, std::size_t size, const char* tag, WriteOutcome& outcome)
{
    const SignalsHeld held;
    NewFile made;
    Step step = write_new(place, nullptr, bytes, size, tag, made, outcome.error);
    if (step == Step::done) step = put_new(place, made, outcome.error);
    if (step == Step::declined) step = Step::failed;  // no old file to write in place
    return step == Step::done ? step : drop_new(place, made, step, outcome);
}

// Gives the new file the old one's access, and again while that changes,
// a few times at most; `declined` where the new file would show.
Step match_access(OldFile& old, NewFile& made, WriteOutcome& outcome)
{
    for (int taken = 0; taken <= max_retakes; ++taken) {
        const Step step = take_access(old, made, outcome.error);
        if (step != Step::done) return step;
        switch (change_since_taken(old, outcome.error)) {
        case Change::none: return Step::done;
        case Change::access: continue;
        case Change::links: return Step::declined;
        case Change::gone: return Step::again;
        case Change::failed: return Step::failed;
        }
    }
    outcome.refusal = WriteRefusal::kept_changing;
    return Step::failed;
}

// Replaces the old file by a complete new one that nobody can tell from it.
Step replace(const Place& place, OldFile& old, const void* bytes, std::size_t size, const char* tag,
             WriteOutcome& outcome)
{
    NewFile made;
    Step step = write_new(place, &old, bytes, size, tag, made, outcome.error);
    if (step == Step::done) step = match_access(old, made, outcome);
    if (step == Step::done) step = put_over(place, old, made, tag, outcome.error);
    return step == Step::done ? step : drop_new(place, made, step, outcome);
}

// Writes the bytes over the old file itself, which keeps everything it has
// but its content: owner, group, mode, ACL, attributes, links. Nothing
// changes before the whole write is known to fit and to lose nothing the
// runner cannot put back; then one write at offset 0 and, last, a longer
// file is cut short. Its close is checked: it may be the write's last word.
Step write_in_place(OldFile& old, const void* bytes, std::size_t size, WriteOutcome& outcome)
{
    Error& error = outcome.error;
    // Messages written into the file would land inside the marker.
    if (is_standard_stream(old)) {
        outcome.refusal = WriteRefusal::standard_stream;
        return Step::failed;
    }
    outcome.refusal = check_privileges(old, error);
    if (outcome.refusal != WriteRefusal::none || error.failed() || !make_room(old, size, error)) return Step::failed;
    std::size_t written = 0;
    const bool whole = write_all(old.file.handle(), bytes, size, written, error);
    outcome.changed = written > 0;
    if (!whole || !cut_to(old, size, error) || !restore_privileges(old, error) || !old.file.close(error))
        return Step::failed;
    return Step::done;
}

// A regular file: replaced where nobody could tell, else written in place.
Step write_existing(const Place& place, const void* bytes, std::size_t size, const char* tag, WriteOutcome& outcome)
{
    OldFile old;
    const Step opened = open_old(place, old, outcome.error);
    if (opened != Step::done) return opened;
    // Made something else meanwhile: written as it is.
    if (!is_regular(old)) return write_and_close(old.file, bytes, size, outcome.error) ? Step::done : Step::failed;

    const SignalsHeld held;
    if (!must_write_in_place(place, old)) {
        const Step step = replace(place, old, bytes, size, tag, outcome);
        if (step != Step::declined) return step;
        outcome.error = Error{};
    }
    return write_in_place(old, bytes, size, outcome);
}

}  // namespace

bool write_whole_file(const char* path, const void* bytes, std::size_t size, const char* tag, WriteOutcome& outcome)
{
    for (int attempt = 0; attempt < max_attempts; ++attempt) {
        Place place;
        Found found = Found::other;
        if (!find_target(path, place, found, outcome.error)) return false;
        Step step = Step::failed;
        switch (found) {
        case Found::other: return write_to_path(path, place, bytes, size, outcome.error);
        case Found::nothing: step = write_new_name(place, bytes, size, tag, outcome); break;
        case Found::regular: step = write_existing(place, bytes, size, tag, outcome); break;
        }
        if (step != Step::again) return step == Step::done;
        outcome.error = Error{};
    }
    outcome.refusal = WriteRefusal::kept_changing;
    return false;
}

WriteRefusal refusal_ahead(const char* path)
{
    if (!standard_stream_known_in_place()) return WriteRefusal::none;
    Place place;
    Found found = Found::other;
    OldFile old;
    Error ignored;  // a path that cannot be looked at fails later, with its reason
    if (!find_target(path, place, found, ignored) || found != Found::regular || !examine_old(place, old))
        return WriteRefusal::none;
    return is_standard_stream(old) && must_write_in_place(place, old) ? WriteRefusal::standard_stream
                                                                     : WriteRefusal::none;
}

}  // namespace platform
