#include "tool/tree_walk.hpp"

#include "marker_texture/signature_search.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sealfind {
namespace {

[[noreturn]] void broken(const char* rule)
{
    std::fprintf(stderr, "sealfind: internal error: %s\n", rule);
    std::abort();
}

}  // namespace

TreeWalk::~TreeWalk()
{
    close_processes();
}

void TreeWalk::start(const std::uint64_t* pids, std::size_t pid_count, char* const* operands, int count)
{
    pids_ = pids;
    pid_count_ = pid_count;
    processes_.assign(pid_count, nullptr);
    readers_.assign(pid_count, 0);
    operands_ = operands;
    operand_count_ = count;
}

// Room to open a folder on the way down: fewer than `left_behind` folders
// are held by entries alone, off the current path; and one more place is
// kept for opening a parent again on the way up, so that the walk can
// always go back up and let folders go.
bool TreeWalk::room_for_a_folder() const
{
    const std::size_t on_path = depth_ - lowest_held_;
    return held_in_use_ < on_path + left_behind && held_in_use_ + 2 <= held_capacity;
}

std::uint32_t TreeWalk::hold(const platform::Folder& folder)
{
    if (held_in_use_ == held_capacity) broken("a folder held beyond the walk's table");
    std::uint32_t at = 0;
    while (held_[at].users != 0) ++at;  // one is free: fewer than all are in use
    held_[at].folder = folder;
    held_[at].users = 1;
    ++held_in_use_;
    return at;
}

void TreeWalk::release(std::uint32_t held)
{
    if (held >= held_capacity || held_[held].users == 0) broken("a folder let go that was not held");
    Held& record = held_[held];
    if (--record.users != 0) return;
    platform::close_folder(record.folder);
    --held_in_use_;
}

void TreeWalk::collect(void* context, const char* name, platform::Listed listed)
{
    Level& level = *static_cast<Level*>(context);
    level.entries.push_back({level.names.size(), listed});
    level.names.insert(level.names.end(), name, name + std::strlen(name) + 1);
}

WalkStep& TreeWalk::begin(WalkStep& step, WalkStep::What what, std::size_t path_length) const
{
    step = WalkStep{};
    step.what = what;
    step.path = path_.c_str();
    step.path_length = path_length;
    return step;
}

bool TreeWalk::failure(WalkStep& step, std::size_t path_length, const platform::Error& error, const char* reason)
{
    begin(step, WalkStep::What::failure, path_length);
    step.error = error;
    step.reason = reason;
    return true;
}

void TreeWalk::close_processes()
{
    for (platform::Process*& process : processes_) {
        platform::close_process(process);
        process = nullptr;
    }
}

void TreeWalk::release_process(std::size_t number)
{
    if (number >= readers_.size() || readers_[number] == 0) broken("a process let go that was not read");
    const bool listed = !listing_ || number + 1 != pid_at_;
    if (--readers_[number] == 0 && listed) {
        platform::close_process(processes_[number]);
        processes_[number] = nullptr;
    }
}

bool TreeWalk::process_failure(WalkStep& step, const platform::Error& error)
{
    path_ = "process " + std::to_string(pids_[pid_at_ - 1]);
    failure(step, path_.size(), error, nullptr);
    step.pid = pids_[pid_at_ - 1];
    step.process_number = pid_at_ - 1;
    return true;
}

bool TreeWalk::start_process(WalkStep& step)
{
    platform::Error error;
    ++pid_at_;
    platform::Process* const process = platform::open_process(pids_[pid_at_ - 1], error);
    if (process == nullptr) return process_failure(step, error);
    processes_[pid_at_ - 1] = process;
    listing_ = true;
    listing_over_ = false;
    listing_error_ = platform::Error{};
    in_region_ = false;
    has_pending_ = false;
    has_previous_ = false;
    return false;
}

// The listing of the current process is over: it is closed once no step of
// it is read.
void TreeWalk::end_process_listing()
{
    listing_ = false;
    const std::size_t number = pid_at_ - 1;
    if (readers_[number] == 0) {
        platform::close_process(processes_[number]);
        processes_[number] = nullptr;
    }
}

// The next span of the process's readable regions, in address order; false
// at the listing's end.
bool TreeWalk::next_span(Span& span)
{
    platform::Process& process = *processes_[pid_at_ - 1];
    for (;;) {
        if (!in_region_) {
            if (listing_over_ || !platform::next_memory_region(process, region_, listing_error_)) {
                listing_over_ = true;
                return false;
            }
            in_region_ = true;
            cursor_ = region_.start;
            has_pages_ = pages_over_ = false;
        }
        if (cursor_ >= region_.end) {
            in_region_ = false;
            continue;
        }
        if (!has_pages_ && !pages_over_) {
            has_pages_ = platform::next_memory_pages(process, region_, cursor_, pages_);
            pages_over_ = !has_pages_ || pages_.end <= pages_.start;
            has_pages_ = !pages_over_;
        }
        span.start = cursor_;
        if (has_pages_ && pages_.start <= cursor_) {
            span.end = pages_.end < region_.end ? pages_.end : region_.end;
            span.kind = pages_.held ? Span::Kind::held : Span::Kind::unread;
            has_pages_ = false;
        } else {
            // Untouched, up to the next pages or the region's end.
            span.end = has_pages_ && pages_.start < region_.end ? pages_.start : region_.end;
            span.kind = region_.untouched_read_zero ? Span::Kind::zeros : Span::Kind::unread;
        }
        cursor_ = span.end;
        return true;
    }
}

// The next span: the one held back after a run first.
bool TreeWalk::take_span(Span& span)
{
    if (has_pending_) {
        span = pending_;
        has_pending_ = false;
        return true;
    }
    return next_span(span);
}

// The next run of adjacent held pages, one input, with the zeros around it
// that an occurrence at its ends looks at; at the listing's end, a failure
// step where the listing failed or the process has gone meanwhile.
bool TreeWalk::next_region_run(WalkStep& step)
{
    namespace mt = marker_texture;
    platform::Process& process = *processes_[pid_at_ - 1];
    Span run;
    for (;;) {
        if (!take_span(run)) {
            platform::Error error = listing_error_;
            const bool over = !error.failed() && platform::process_still_there(process, error);
            end_process_listing();
            return !over && process_failure(step, error);
        }
        if (run.kind == Span::Kind::held) break;
        previous_ = run;
        has_previous_ = true;
    }
    const auto zeros = [](const Span& span, std::uint64_t at_most) {
        const std::uint64_t length = span.end - span.start;
        return span.kind == Span::Kind::zeros ? (length < at_most ? length : at_most) : 0;
    };
    const std::uint64_t before = has_previous_ && previous_.end == run.start ? zeros(previous_, mt::lookbehind_size) : 0;
    Span next;
    while (take_span(next)) {
        if (next.kind == Span::Kind::held && next.start == run.end) {
            run.end = next.end;
            continue;
        }
        pending_ = next;
        has_pending_ = true;
        break;
    }
    const std::uint64_t after = has_pending_ && pending_.start == run.end ? zeros(pending_, mt::lookahead_size) : 0;
    previous_ = run;
    has_previous_ = true;

    const std::size_t number = pid_at_ - 1;
    const std::uint64_t pid = pids_[number];
    ++readers_[number];
    path_ = "(process " + std::to_string(pid) + ")";
    begin(step, WalkStep::What::memory, path_.size());
    step.pid = pid;
    step.process_number = number;
    step.process = &process;
    step.address = run.start - before;
    step.size = run.end - run.start + before + after;
    step.zeros_before = before;
    step.zeros_after = after;
    return true;
}

bool TreeWalk::start_operand(const char* operand, WalkStep& step)
{
    if (std::strcmp(operand, "-") == 0) {
        path_ = standard_input_name;
        begin(step, WalkStep::What::standard_input, path_.size());
        return true;
    }
    path_ = operand;
    platform::Error error;
    platform::Kind kind;
    if (!platform::kind_of(operand, kind, error)) return failure(step, path_.size(), error, nullptr);
    if (kind != platform::Kind::directory) {
        // Read whatever it is: a FIFO, a device, through a link.
        begin(step, WalkStep::What::operand, path_.size()).kind = kind;
        return true;
    }
    platform::Folder folder;
    if (!platform::open_folder(operand, folder, error)) return failure(step, path_.size(), error, nullptr);
    if (platform::generated_files(folder)) {
        // Files made up as they are read (/proc, /sys): none is searched.
        platform::close_folder(folder);
        return false;
    }
    return enter_folder(folder, step);
}

bool TreeWalk::enter_folder(const platform::Folder& folder, WalkStep& step)
{
    if (levels_.size() == depth_) levels_.emplace_back();
    Level& level = levels_[depth_++];
    level.held = hold(folder);
    level.device = folder.device;
    level.inode = folder.inode;
    level.names.clear();
    level.entries.clear();
    level.next = 0;
    level.path_length = path_.size();
    level.separator_needed = path_.empty() || !platform::is_separator(path_.back());
    if (depth_ - lowest_held_ > kept_folders) {
        Level& farthest = levels_[lowest_held_++];
        release(farthest.held);
        farthest.held = none;
    }

    platform::Error error;
    const bool listed = platform::list_folder(folder, collect, &level, error);
    const char* const names = level.names.data();
    std::sort(level.entries.begin(), level.entries.end(), [names](const Entry& a, const Entry& b) {
        return std::strcmp(names + a.name, names + b.name) < 0;
    });
    // What was listed before a failure is still searched, after its report.
    return !listed && failure(step, path_.size(), error, nullptr);
}

void TreeWalk::abandon_operand()
{
    for (std::size_t at = lowest_held_; at < depth_; ++at)
        if (levels_[at].held != none) release(levels_[at].held);
    depth_ = 0;
    lowest_held_ = 0;
}

bool TreeWalk::leave_folder(WalkStep& step)
{
    Level& done = levels_[depth_ - 1];
    if (depth_ >= 2 && lowest_held_ == depth_ - 1) {
        // The parent was let go: open it again through "..".
        Level& parent = levels_[depth_ - 2];
        platform::Folder folder;
        folder.device = parent.device;
        folder.inode = parent.inode;
        platform::Error error;
        if (!platform::reopen_parent(held_[done.held].folder, folder, error)) {
            // Its remaining entries are out of reach, and so is the rest of the tree.
            abandon_operand();
            return failure(step, parent.path_length, error, error.failed() ? nullptr : "moved during the search");
        }
        parent.held = hold(folder);
        lowest_held_ = depth_ - 2;
    }
    release(done.held);
    done.held = none;
    if (--depth_ == 0) lowest_held_ = 0;
    return false;
}

TreeWalk::Taken TreeWalk::next(WalkStep& step)
{
    for (;;) {
        if (listing_) {
            if (next_region_run(step)) return Taken::step;
            continue;
        }
        if (pid_at_ < pid_count_) {
            if (start_process(step)) return Taken::step;
            continue;
        }
        if (depth_ == 0) {
            if (operand_ == operand_count_) return Taken::over;
            if (!room_for_a_folder()) return Taken::blocked;
            if (start_operand(operands_[operand_++], step)) return Taken::step;
            continue;
        }
        Level& level = levels_[depth_ - 1];
        if (level.next == level.entries.size()) {
            // Its parent, let go, is to be opened again: that needs a place.
            if (depth_ >= 2 && lowest_held_ == depth_ - 1 && held_in_use_ == held_capacity) return Taken::blocked;
            if (leave_folder(step)) return Taken::step;
            continue;
        }
        if (level.entries[level.next].listed != platform::Listed::file && !room_for_a_folder()) return Taken::blocked;
        const Entry& entry = level.entries[level.next++];
        path_.resize(level.path_length);
        if (level.separator_needed) path_ += '/';
        const std::size_t name_at = path_.size();
        path_ += level.names.data() + entry.name;

        if (entry.listed == platform::Listed::file) {
            // Opened by whoever searches it; the folder stays open until then.
            ++held_[level.held].users;
            begin(step, WalkStep::What::entry, path_.size());
            step.name_at = name_at;
            step.folder = level.held;
            return Taken::step;
        }
        // A folder, or an entry the listing did not classify: opened here.
        platform::Opened opened;
        platform::Error error;
        if (!platform::open_entry(folder(level.held), path_.c_str(), name_at, opened, error)) {
            failure(step, path_.size(), error, nullptr);
            return Taken::step;
        }
        if (opened.kind == platform::Kind::regular) {
            begin(step, WalkStep::What::opened, path_.size()).opened = opened;
            return Taken::step;
        }
        if (opened.kind == platform::Kind::directory && enter_folder(opened.folder, step)) return Taken::step;
    }
}

}  // namespace sealfind
