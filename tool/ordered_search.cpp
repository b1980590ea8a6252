#include "tool/ordered_search.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace sealfind {

namespace mt = marker_texture;

OrderedSearch::Slot::Slot() : finder(on_occurrence, this) {}

OrderedSearch::OrderedSearch()
{
    for (Slot& slot : slots_) slot.search = this;
}

void OrderedSearch::run(const SearchSettings& settings, const std::uint64_t* pids, std::size_t pid_count,
                        char* const* operands, int count)
{
    settings_ = settings;
    process_listed_.reset(new std::atomic<bool>[pid_count]());
    process_failed_.reset(new bool[pid_count]());
    // Entries not yet let go: those in the ring, and those done with since
    // the last fill (at most the ring's worth before and after it).
    walk_.start(pids, pid_count, operands, count, released_capacity);
    terminal_ = platform::output_is_terminal();
    watch_pipe_ = platform::output_is_pipe();
    for (unsigned at = 0; at < max_workers; ++at) {
        Worker& worker = workers_[at];
        worker.search = this;
        worker.buffer = buffers_[at];
    }
    work(workers_[0]);
    for (std::thread& helper : helpers_)
        if (helper.joinable()) helper.join();
    walk_.close_processes();
    // Output that failed ended the run at the input whose turn it was: what
    // that input had found counts, printed or not, and what inputs after it
    // had found ahead of their turn does not, as in a run in order.
    if (output_failed_)
        for (const Slot& slot : slots_)
            if (slot.in_use && slot.found && slot.number <= head_ && slot.number <= stop_after_) found_ = true;
}

// Each unit's end and the next unit's start meet under one lock.
void OrderedSearch::work(Worker& worker)
{
    OccurrencePrinter printer(settings_.format, sink, &worker);
    worker.printer = &printer;
    std::unique_lock<std::mutex> lock(mutex_);
    Unit unit;
    for (;;) {
        const platform::Input to_close = apply_end(worker);
        const bool more = next_unit(lock, unit);
        lock.unlock();
        if (to_close != -1) platform::close_input(to_close);  // no other worker reads it any more
        if (!more) return;
        process(worker, unit);
        lock.lock();
    }
}

void OrderedSearch::wait(std::unique_lock<std::mutex>& lock)
{
    ++waiting_;
    changed_.wait(lock);
    --waiting_;
}

void OrderedSearch::notify()
{
    if (waiting_ > 0) changed_.notify_all();
}

bool OrderedSearch::going(const Slot& slot) const
{
    return !output_failed_.load(std::memory_order_relaxed) &&
           slot.number <= stop_after_.load(std::memory_order_relaxed);
}

// Helpers start once there is a second unit of work in sight: a run on one
// small file starts no thread.
void OrderedSearch::start_helpers()
{
    if (helpers_started_) return;
    helpers_started_ = true;
    const unsigned cores = std::thread::hardware_concurrency();
    worker_count_ = cores < 1 ? 1 : cores > max_workers ? max_workers : cores;
    for (unsigned at = 1; at < worker_count_; ++at) helpers_[at] = std::thread(&OrderedSearch::work, this, std::ref(workers_[at]));
}

void OrderedSearch::take(Slot& slot, std::uint64_t number, const WalkStep& step)
{
    slot.number = number;
    slot.in_use = true;
    slot.what = step.what;
    slot.path.assign(step.path, step.path_length);
    slot.name_at = step.name_at;
    slot.folder = step.folder;
    slot.kind = step.kind;
    slot.opened = step.opened;
    slot.origin = {step.pid, step.address};
    slot.process_number = step.process_number;
    slot.process = step.process;
    slot.input = -1;
    slot.open = false;
    slot.size = step.size;
    slot.chunk_count = 1;
    slot.chunks_issued = 1;
    slot.fed = 0;
    slot.ended = false;
    slot.done = false;
    slot.found = false;
    slot.failed = step.what == WalkStep::What::failure;
    slot.error = step.error;
    slot.reason = step.reason;
    slot.shown_ready = false;
    slot.waiting_output.clear();
    slot.finder.reset();
}

// Takes the next inputs from the walk into the free slots, outside the lock,
// so that listing a folder does not hold up the other workers; what it has
// taken is handed out every few inputs. One worker fills at a time.
void OrderedSearch::fill(std::unique_lock<std::mutex>& lock)
{
    filling_ = true;
    // The folders of entries that are opened and done with, let go now:
    // the walk is touched by the filler alone.
    for (std::size_t at = 0; at < released_count_; ++at) walk_.release(released_[at]);
    released_count_ = 0;
    const std::uint64_t end = head_ + slot_count;  // slots before it are free from filled_ on
    std::uint64_t number = filled_;
    bool over = false;
    lock.unlock();
    while (number < end && !over) {
        const std::uint64_t batch_end = number + 4 < end ? number + 4 : end;
        for (; number < batch_end; ++number) {
            WalkStep step;
            if (!walk_.next(step)) {
                over = true;
                break;
            }
            take(slot(number), number, step);
        }
        lock.lock();
        filled_ = number;
        walk_over_ = over;
        notify();
        if (output_failed_ || number > stop_after_) {
            filling_ = false;
            return;
        }
        if (number < end && !over) lock.unlock();
    }
    filling_ = false;
}

bool OrderedSearch::next_unit(std::unique_lock<std::mutex>& lock, Unit& unit)
{
    for (;;) {
        if (output_failed_) return false;
        const std::uint64_t last = stop_after_.load(std::memory_order_relaxed);
        // The next chunk of an input being read, the earliest first, so that
        // the head moves on; at most one beyond the chunk being searched, so
        // that what is found goes out before more is read.
        for (std::uint64_t number = head_; chunked_inputs_ > 0 && number < next_number_ && number <= last; ++number) {
            Slot& candidate = slot(number);
            if (candidate.ended || candidate.chunks_issued == candidate.chunk_count ||
                candidate.chunks_issued > candidate.fed + 1)
                continue;
            unit = {&candidate, candidate.chunks_issued++};
            if (candidate.chunks_issued == candidate.chunk_count) --chunked_inputs_;
            ++busy_;
            return true;
        }
        // The walk runs ahead while half the ring waits to be handed out.
        const bool walk_behind = !walk_over_ && !filling_ && filled_ <= last && filled_ < head_ + slot_count;
        if (walk_behind && filled_ - next_number_ < slot_count / 2) {
            fill(lock);
            continue;
        }
        while (next_number_ < filled_ && next_number_ <= last) {
            Slot& ready = slot(next_number_++);
            if (ready.failed) {  // nothing to read: printed in its turn
                ready.ended = true;
                ready.done = true;
                emit_ready();
                continue;
            }
            unit = {&ready, 0};
            ++busy_;
            if (next_number_ < filled_ || !walk_over_) start_helpers();
            return true;
        }
        if (walk_behind) {
            fill(lock);
            continue;
        }
        if (busy_ == 0 && !filling_ && (walk_over_ || filled_ > last)) {
            // Nothing left, and nothing running that could add chunks.
            notify();
            return false;
        }
        wait(lock);
    }
}

void OrderedSearch::process(Worker& worker, const Unit& unit)
{
    worker.slot = unit.slot;
    if (unit.chunk == 0)
        start_input(worker, *unit.slot);
    else
        search_chunk(worker, *unit.slot, unit.chunk);
}

void OrderedSearch::fail(Worker& worker, Slot& slot, const platform::Error& error)
{
    slot.failed = true;
    slot.error = error;
    end_turn(worker, slot, 0, true);
}

void OrderedSearch::start_input(Worker& worker, Slot& slot)
{
    platform::Error error;
    platform::Kind kind = platform::Kind::regular;
    switch (slot.what) {
    case WalkStep::What::entry: {
        platform::Opened opened;
        // The folder stays open until the unit's end.
        if (!platform::open_entry(walk_.folder(slot.folder), slot.path.c_str(), slot.name_at, opened, error))
            return fail(worker, slot, error);
        if (opened.kind != platform::Kind::regular) {
            // Not what the listing said: a link, FIFO or device now (skipped
            // as in the listing), or a folder swapped in after it.
            if (opened.kind == platform::Kind::directory) platform::close_folder(opened.folder);
            return end_turn(worker, slot, 0, true);
        }
        slot.input = opened.input;
        slot.size = opened.size;
        break;
    }
    case WalkStep::What::opened:
        slot.input = slot.opened.input;
        slot.size = slot.opened.size;
        break;
    case WalkStep::What::operand:
        // What may wait (a FIFO waits for its writer) waits only once
        // everything before it is printed.
        if (slot.kind != platform::Kind::regular && !wait_head(slot)) return end_turn(worker, slot, 0, true);
        if (!platform::open_input(slot.path.c_str(), slot.input, error)) return fail(worker, slot, error);
        if (!platform::examine_input(slot.input, kind, slot.size, error)) {
            platform::close_input(slot.input);
            return fail(worker, slot, error);
        }
        break;
    case WalkStep::What::standard_input:
        if (!wait_head(slot)) return end_turn(worker, slot, 0, true);
        if (!platform::standard_input(slot.input, error)) return fail(worker, slot, error);
        kind = platform::Kind::other;
        break;
    case WalkStep::What::memory:  // its size is the run's, from the walk
        break;
    case WalkStep::What::failure:
        return end_turn(worker, slot, 0, true);
    }
    slot.open = slot.what != WalkStep::What::memory;
    if (kind != platform::Kind::regular) return search_stream(worker, slot);
    const std::uint64_t chunks = slot.size <= chunk_size ? 1 : (slot.size + chunk_size - 1) / chunk_size;
    if (chunks > 1) {
        std::lock_guard<std::mutex> lock(mutex_);
        slot.chunk_count = static_cast<std::uint32_t>(chunks);
        ++chunked_inputs_;
        start_helpers();
        notify();
    }
    search_chunk(worker, slot, 0);
}

// Reads the chunk at `offset`: `expected` bytes by the size the file had
// when opened. Reading stops once they are in, so a file read whole takes
// one read; the last chunk asks for one byte more, which only a file that
// has grown since gives.
std::ptrdiff_t OrderedSearch::read_chunk(Worker& worker, Slot& slot, std::uint64_t offset, std::size_t expected,
                                         bool last, platform::Error& error)
{
    // Memory has no end to grow past: a process's regions are read as listed.
    const bool memory = slot.what == WalkStep::What::memory;
    const std::size_t asked = last && !memory ? expected + 1 : expected;
    std::size_t filled = 0;
    do {
        const std::ptrdiff_t count =
            memory ? platform::read_memory(slot.process, slot.origin.base + offset + filled, worker.buffer + filled,
                                           asked - filled, error)
                   : platform::read_input_at(slot.input, offset + filled, worker.buffer + filled, asked - filled,
                                             error);
        if (count < 0) return -1;
        if (count == 0) break;
        filled += static_cast<std::size_t>(count);
    } while (filled < expected);
    worker.read_since_check += filled;
    return static_cast<std::ptrdiff_t>(filled);
}

void OrderedSearch::search_chunk(Worker& worker, Slot& slot, std::uint32_t chunk)
{
    const std::uint64_t offset = std::uint64_t{chunk} * chunk_size;
    const bool last = chunk + 1 == slot.chunk_count;
    const std::size_t expected = last ? static_cast<std::size_t>(slot.size - offset) : chunk_size;
    platform::Error error;
    std::ptrdiff_t size = read_chunk(worker, slot, offset, expected, last, error);
    if (!wait_turn(slot, chunk)) return end_turn(worker, slot, chunk, true);
    if (size < 0) {
        slot.failed = true;
        slot.error = error;
        return end_turn(worker, slot, chunk, true);
    }
    bool more = feed(worker, slot, worker.buffer, static_cast<std::size_t>(size));
    if (more && last && static_cast<std::size_t>(size) > expected) {
        // The file has grown since it was opened: the rest, in order, here.
        for (std::uint64_t at = offset + static_cast<std::size_t>(size); more;) {
            deliver(worker);
            size = platform::read_input_at(slot.input, at, worker.buffer, chunk_size, error);
            if (size <= 0) break;
            more = feed(worker, slot, worker.buffer, static_cast<std::size_t>(size));
            at += static_cast<std::size_t>(size);
        }
        if (size < 0) {
            slot.failed = true;
            slot.error = error;
        }
    }
    const bool ending = !more || last || static_cast<std::size_t>(size) < expected || slot.failed;
    if (ending) finish_input(worker, slot, more && !slot.failed);
    deliver(worker);
    end_turn(worker, slot, chunk, ending);
    watch_output(worker);
}

void OrderedSearch::search_stream(Worker& worker, Slot& slot)
{
    if (!wait_head(slot)) return end_turn(worker, slot, 0, true);
    // Whatever each read brings, in the order it comes; what it held is out
    // before the next read waits for more.
    bool more = true;
    platform::Error error;
    for (;;) {
        const std::ptrdiff_t size = platform::read_input(slot.input, worker.buffer, chunk_size, error);
        if (size < 0) {
            slot.failed = true;
            slot.error = error;
            break;
        }
        if (size == 0) break;
        more = feed(worker, slot, worker.buffer, static_cast<std::size_t>(size));
        deliver(worker);
        worker.read_since_check = chunk_size;  // a pipe may bring little at a time, and forever
        watch_output(worker);
        if (!more || !going(slot)) break;
    }
    finish_input(worker, slot, more && !slot.failed && going(slot));
    deliver(worker);
    end_turn(worker, slot, 0, true);
}

bool OrderedSearch::feed(Worker& worker, Slot& slot, const std::uint8_t* bytes, std::size_t size)
{
    slot.feeder = &worker;
    return slot.finder.feed(bytes, size) && going(slot);
}

// The input has ended: what waited for more bytes is reported, unless its
// search was stopped or failed.
void OrderedSearch::finish_input(Worker& worker, Slot& slot, bool complete)
{
    slot.feeder = &worker;
    if (complete) slot.finder.finish();
}

// Hands what the worker printed to its input's slot.
bool OrderedSearch::deliver(Worker& worker)
{
    return worker.printer->flush();
}

bool OrderedSearch::sink(void* context, const char* bytes, std::size_t size)
{
    Worker& worker = *static_cast<Worker*>(context);
    OrderedSearch& search = *worker.search;
    Slot& slot = *worker.slot;
    std::unique_lock<std::mutex> lock(search.mutex_);
    for (;;) {
        if (search.output_failed_) return false;
        if (slot.number > search.stop_after_) return true;  // never printed
        if (search.head_ == slot.number) return search.write_output(bytes, size);
        if (slot.waiting_output.size() + size <= slot_output_limit) {
            slot.waiting_output.append(bytes, size);
            return true;
        }
        search.wait(lock);  // full: until it is the slot's turn
    }
}

bool OrderedSearch::wait_turn(Slot& slot, std::uint32_t chunk)
{
    if (chunk == 0) return going(slot);  // nothing comes before the first
    std::unique_lock<std::mutex> lock(mutex_);
    while (slot.fed != chunk && !output_failed_) wait(lock);
    return !slot.ended && going(slot);
}

bool OrderedSearch::wait_head(Slot& slot)
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (head_ != slot.number && going(slot)) wait(lock);
    return going(slot);
}

// The unit's end, applied in the worker's next turn at the lock.
void OrderedSearch::end_turn(Worker& worker, Slot& slot, std::uint32_t chunk, bool ending)
{
    worker.ended = {&slot, chunk, ending};
}

platform::Input OrderedSearch::apply_end(Worker& worker)
{
    const Ended ended = worker.ended;
    worker.ended = Ended{};
    if (ended.slot == nullptr) return -1;
    Slot& slot = *ended.slot;
    if (ended.chunk == 0 && slot.what == WalkStep::What::entry) released_[released_count_++] = slot.folder;
    if (ended.ending && !slot.ended) {
        if (slot.chunks_issued < slot.chunk_count) --chunked_inputs_;  // the rest is never handed out
        slot.ended = true;
    }
    slot.fed = ended.chunk + 1;
    --busy_;
    platform::Input to_close = -1;
    if (slot.ended && slot.fed == slot.chunks_issued) {
        if (slot.open) to_close = slot.input;
        slot.open = false;
        slot.done = true;
        emit_ready();
    }
    notify();
    return to_close;
}

// Prints, in order, every input from the head on that is done, and what the
// first one not done has printed so far.
void OrderedSearch::emit_ready()
{
    while (head_ < next_number_ && !output_failed_) {
        Slot& head = slot(head_);
        if (head.number > stop_after_) return;  // never printed
        if (!head.waiting_output.empty()) {
            if (!write_output(head.waiting_output.data(), head.waiting_output.size())) return;
            head.waiting_output.clear();
        }
        if (!head.done) return;
        if (head.failed) report_failure(head);
        if (head.found) found_ = true;
        head.in_use = false;
        ++head_;
        notify();
    }
}

bool OrderedSearch::write_output(const char* bytes, std::size_t size)
{
    platform::Error error;
    errno = 0;
    if (settings_.output_closed) {
        error.number = EBADF;
    } else if (std::fwrite(bytes, 1, size, stdout) == size) {
        return true;
    } else {
        error = platform::last_library_error();
    }
    // A reader that has gone ends the run quietly, any other failure with a
    // message; either way, with the status the run has by now.
    output_failed_ = true;
    if (error.number != EPIPE) {
        std::fprintf(stderr, "sealfind: standard output: %s\n", platform::describe(error).text);
        trouble_ = true;
    }
    notify();
    return false;
}

void OrderedSearch::report_failure(Slot& slot)
{
    trouble_ = true;
    std::string scratch, message = "sealfind: ";
    if (slot.origin.pid != 0) {
        // A process is named once, whichever of its inputs failed.
        if (process_failed_[slot.process_number]) return;
        process_failed_[slot.process_number] = true;
        message += "process " + std::to_string(slot.origin.pid);
    } else {
        append_displayed_path(message, scratch, slot.path.data(), slot.path.size());
    }
    message += ": ";
    message += slot.reason != nullptr ? slot.reason : platform::describe(slot.error).text;
    message += '\n';
    std::fputs(message.c_str(), stderr);
}

// A reader of standard output that has gone is noticed within a chunk's
// reading, even when nothing is found to write. Looked at once what was
// read is searched, so that it counts for the status.
void OrderedSearch::watch_output(Worker& worker)
{
    if (!watch_pipe_ || worker.read_since_check < chunk_size) return;
    worker.read_since_check = 0;
    if (platform::output_reader_gone()) output_gone();
}

void OrderedSearch::output_gone()
{
    std::lock_guard<std::mutex> lock(mutex_);
    output_failed_ = true;
    notify();
}

void OrderedSearch::stop_after(std::uint64_t number)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (number < stop_after_) stop_after_ = number;
    notify();
}

const std::string& OrderedSearch::shown_path(Worker& worker, Slot& slot)
{
    if (slot.shown_ready) return slot.shown;
    slot.shown.clear();
    if (settings_.format == Format::json) {
        slot.shown = slot.path;  // the printer encodes it
    } else {
        append_displayed_path(slot.shown, worker.scratch, slot.path.data(), slot.path.size());
    }
    slot.shown_ready = true;
    return slot.shown;
}

bool OrderedSearch::on_occurrence(void* context, const mt::Occurrence& occurrence)
{
    Slot& slot = *static_cast<Slot*>(context);
    OrderedSearch& search = *slot.search;
    Worker& worker = *slot.feeder;
    const SearchSettings& settings = search.settings_;
    if (settings.wanted != nullptr &&
        (occurrence.identifier_length != settings.wanted_length ||
         std::memcmp(occurrence.identifier, settings.wanted, settings.wanted_length) != 0))
        return true;
    const bool holds = occurrence.kind != mt::OccurrenceKind::damaged;
    if (holds) slot.found = true;
    switch (settings.report) {
    case Report::quiet:
        if (!holds) return true;
        search.stop_after(slot.number);
        return false;
    case Report::files_with_matches: {
        if (!holds) return true;
        // A process is listed once, whichever of its inputs holds one first.
        if (slot.origin.pid != 0 && search.process_listed_[slot.process_number].exchange(true)) return false;
        const std::string& path = search.shown_path(worker, slot);
        worker.printer->print_path(path.data(), path.size(), slot.origin);
        if (search.terminal_) search.deliver(worker);
        return false;
    }
    case Report::occurrences:
        break;
    }
    const std::string& path = search.shown_path(worker, slot);
    if (!worker.printer->print(path.data(), path.size(), occurrence, slot.origin)) return false;
    return !search.terminal_ || search.deliver(worker);
}

void append_displayed_path(std::string& out, std::string& scratch, const char* path, std::size_t size)
{
    scratch.clear();
    append_shown_path(scratch, path, size, platform::is_separator('\\'));
    const std::size_t at = out.size();
    out.resize(at + platform::displayed_capacity(scratch.size()));
    std::size_t length = 0;
    const char* const shown = platform::displayed(scratch.data(), scratch.size(), &out[at], out.size() - at, length);
    if (shown != &out[at]) std::memcpy(&out[at], shown, length);
    out.resize(at + length);
}

}  // namespace sealfind
