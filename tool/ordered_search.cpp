#include "tool/ordered_search.hpp"

#include "tool/layer_detect.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace sealfind {

namespace mt = marker_texture;

namespace {

[[noreturn]] void broken(const char* rule)
{
    std::fprintf(stderr, "sealfind: internal error: %s\n", rule);
    std::abort();
}

}  // namespace

// The outermost input as the layer reader reads it (-z): a small file's
// bytes read whole, a regular file read at offsets, or a stream whose first
// bytes are read already.
class OrderedSearch::InputSource final : public layers::Source {
public:
    InputSource(const std::uint8_t* bytes, std::size_t size) : head_(bytes), head_size_(size), size_(size), whole_(true)
    {
    }
    InputSource(platform::Input input, std::uint64_t size) : input_(input), size_(size), file_(true) {}
    InputSource(platform::Input input, const std::uint8_t* head, std::size_t size)
        : input_(input), head_(head), head_size_(size)
    {
    }

    std::int64_t read(unsigned char* into, std::size_t capacity) override
    {
        if (position_ < head_size_ || whole_) {
            const std::size_t left = head_size_ - static_cast<std::size_t>(position_);
            const std::size_t count = left < capacity ? left : capacity;
            std::memcpy(into, head_ + position_, count);
            position_ += count;
            return static_cast<std::int64_t>(count);
        }
        const std::ptrdiff_t count = file_ ? platform::read_input_at(input_, position_, into, capacity, error_)
                                           : platform::read_input(input_, into, capacity, error_);
        if (count > 0) position_ += static_cast<std::uint64_t>(count);
        return count;
    }
    bool restart() override
    {
        if (!whole_ && !file_) return false;
        position_ = 0;
        return true;
    }
    // A file sized as empty may hold bytes all the same (a pseudo file).
    std::int64_t size() override { return (whole_ || file_) && size_ > 0 ? static_cast<std::int64_t>(size_) : -1; }

    const platform::Error& error() const { return error_; }

private:
    platform::Input input_ = -1;
    const std::uint8_t* head_ = nullptr;
    std::size_t head_size_ = 0;
    std::uint64_t size_ = 0;
    bool whole_ = false;
    bool file_ = false;
    std::uint64_t position_ = 0;
    platform::Error error_;
};

// What the ring of the worker that unpacks an input asks of the search:
// waits for a block to be free (searching the input's blocks that nobody
// has taken meanwhile), and hands a filled one on, as a chunk of the input.
class OrderedSearch::Producer final : public ContentRing::Owner {
public:
    Producer(OrderedSearch& search, Worker& worker, std::uint64_t number, const platform::Error& source_error)
        : search_(search), worker_(worker), number_(number), source_error_(source_error)
    {
    }

    bool wait_free(std::uint64_t chunk) override
    {
        OrderedSearch& search = search_;
        for (;;) {
            enum class Then { fill, stop, search } then;
            Scheduler::Unit unit;
            {
                RunLock lock(search);
                for (;;) {
                    search.settle(worker_);
                    const Scheduler::Made made = search.scheduler_.made(number_);
                    if (made.ended || !search.writer_.going(number_)) {
                        then = Then::stop;
                        break;
                    }
                    // A chunk takes the block of the chunk `depth` before it:
                    // free once that one is fed.
                    if (made.fed + ContentRing::depth > chunk) {
                        then = Then::fill;
                        break;
                    }
                    if (search.scheduler_.next_chunk(number_, unit)) {
                        then = Then::search;
                        break;
                    }
                    search.mutex_.wait();
                }
            }
            search.close_inputs(worker_);
            if (then != Then::search) return then == Then::fill;
            search.search_unpacked(worker_, number_, unit.chunk);
        }
    }

    void hand_on(std::uint64_t chunk) override
    {
        OrderedSearch& search = search_;
        Scheduler::Unit unit;
        bool now;
        {
            RunLock lock(search);
            search.settle(worker_);
            search.scheduler_.set_chunks(number_, chunk + 1);
            if (chunk >= 2) search.start_helpers();
            // Searched here and now, while its bytes are in this core's
            // cache, unless a worker waits for work, or one searches the
            // chunk before it (and takes this one next).
            now = !search.scheduler_.idle() && search.scheduler_.made(number_).fed == chunk &&
                  search.scheduler_.next_chunk(number_, unit);
        }
        search.close_inputs(worker_);
        if (now) search.search_unpacked(worker_, number_, unit.chunk);
        worker_.read_since_check += ContentRing::block_size;
        search.watch_output(worker_);
    }

    void describe_source_failure(std::string& words) override { words = platform::describe(source_error_).text; }

private:
    OrderedSearch& search_;
    Worker& worker_;
    std::uint64_t number_;
    const platform::Error& source_error_;
};

OrderedSearch::Slot::Results::Results(Slot& slot) : finder(on_occurrence, &slot) {}

OrderedSearch::Slot::Slot() : results(*this) {}

OrderedSearch::OrderedSearch(const SearchSettings& settings, StandardStreams& streams)
    : settings_(settings),
      policy_(settings.report, settings.wanted, settings.wanted_length),
      streams_(streams),
      writer_(mutex_, streams),
      scheduler_(mutex_, writer_)
{
}

OrderedSearch::~OrderedSearch()
{
    for (std::size_t at = 0; at < slots_made_; ++at) slot(at).~Slot();
}

void OrderedSearch::run(const std::uint64_t* pids, std::size_t pid_count, char* const* operands, int count)
{
    if (pid_count != 0) process_listed_.reset(new std::atomic<bool>[pid_count]());
    {
        RunLock lock(*this);
        writer_.set_groups(pid_count);  // one per process: its failure is said once
    }
    walk_.start(pids, pid_count, operands, count);
    for (unsigned at = 0; at < max_workers; ++at) {
        Worker& worker = workers_[at];
        worker.search = this;
        worker.buffer = buffers_[at];
        worker.batch = batches_[at];
    }
    work(workers_[0]);
    for (std::thread& helper : helpers_)
        if (helper.joinable()) helper.join();
    {
        // Inputs left with chunks not searched are over too: what the head
        // found counts, as in a run in order, printed or not.
        Worker& worker = workers_[0];
        RunLock lock(*this);
        for (std::uint64_t number; scheduler_.abandon(number);) {
            Slot::Reading& reading = slot(number).reading;
            if (reading.open) platform::close_input(reading.handle);
            reading.open = false;
            report(worker, number);
        }
    }
    for (Worker& worker : workers_) platform::close_entry_reader(worker.reader);
    walk_.close_processes();
}

bool OrderedSearch::found()
{
    RunLock lock(*this);
    return writer_.found();
}

bool OrderedSearch::trouble()
{
    RunLock lock(*this);
    return writer_.trouble();
}

// Each unit's end and the next unit's start meet under one lock.
void OrderedSearch::work(Worker& worker)
{
    OccurrencePrinter printer(settings_.format, sink, &worker, settings_.display, settings_.null_paths);
    worker.printer = &printer;
    RunLock lock(*this);
    for (;;) {
        settle(worker);
        Scheduler::Unit unit;
        const Scheduler::Next next = scheduler_.next(unit);
        if (next == Scheduler::Next::over) break;
        if (next == Scheduler::Next::fill) {
            lock.unlock();
            close_inputs(worker);
            fill();
            lock.lock();
            continue;
        }
        if (scheduler_.more_in_sight()) start_helpers();
        lock.unlock();
        close_inputs(worker);
        process(worker, unit);
        lock.lock();
    }
    lock.unlock();
    close_inputs(worker);
}

// Helpers start once there is a second unit of work in sight: a run on one
// small file starts no thread.
void OrderedSearch::start_helpers()
{
    if (helpers_started_) return;
    helpers_started_ = true;
    const unsigned cores = std::thread::hardware_concurrency();
    worker_count_ = cores < 1 ? 1 : cores > max_workers ? max_workers : cores;
    for (unsigned at = 1; at < worker_count_; ++at)
        helpers_[at] = std::thread(&OrderedSearch::work, this, std::ref(workers_[at]));
}

// Takes the next inputs from the walk into the window, outside the lock,
// so that listing a folder does not hold up the other workers; what it has
// taken is handed out a batch at a time. One worker fills at a time: the
// scheduler says who.
void OrderedSearch::fill()
{
    RunLock lock(*this);
    // The folders of entries that are opened by now, let go first: the
    // walk is touched by the filler alone.
    std::uint32_t released[released_capacity];
    const std::size_t released_count = released_count_;
    for (std::size_t at = 0; at < released_count; ++at) released[at] = released_[at];
    released_count_ = 0;
    std::size_t ended_processes[released_capacity];
    const std::size_t ended_process_count = ended_process_count_;
    for (std::size_t at = 0; at < ended_process_count; ++at) ended_processes[at] = ended_processes_[at];
    ended_process_count_ = 0;
    const std::uint64_t limit = scheduler_.fill_limit();
    std::uint64_t number = scheduler_.filled();
    std::size_t opened = opened_held_;
    lock.unlock();
    for (std::size_t at = 0; at < released_count; ++at) walk_.release(released[at]);
    for (std::size_t at = 0; at < ended_process_count; ++at) walk_.release_process(ended_processes[at]);
    TreeWalk::Taken taken = TreeWalk::Taken::step;
    for (;;) {
        bool batchable[Scheduler::batch_limit];
        bool holds_file[Scheduler::batch_limit];
        std::uint32_t count = 0;
        while (count < Scheduler::batch_limit && number + count < limit) {
            if (opened >= opened_limit) {
                taken = TreeWalk::Taken::blocked;
                break;
            }
            WalkStep step;
            taken = walk_.next(step);
            if (taken != TreeWalk::Taken::step) break;
            take(number + count, step);
            batchable[count] = step.what == WalkStep::What::entry;
            holds_file[count] = step.what == WalkStep::What::opened;
            opened += holds_file[count];
            ++count;
        }
        lock.lock();
        for (std::uint32_t at = 0; at < count; ++at) {
            opened_held_ += holds_file[at];
            scheduler_.add(batchable[at]);
        }
        number += count;
        if (taken != TreeWalk::Taken::step || number >= limit || writer_.failed() || number > writer_.last()) break;
        lock.unlock();
    }
    // Blocked until units end and let go of what they hold, unless some
    // did so meanwhile (their ends told no one, as this fill was under
    // way): the next fill goes on from there.
    const bool folders_let_go = released_count_ > 0, files_let_go = opened_held_ < opened;
    const bool blocked = taken == TreeWalk::Taken::blocked && !folders_let_go && !files_let_go;
    scheduler_.fill_done(taken == TreeWalk::Taken::over, blocked);
}

void OrderedSearch::take(std::uint64_t number, const WalkStep& step)
{
    if (number == slots_made_ && number < Scheduler::window) {
        new (slot_storage_[number]) Slot();
        slot(number).search = this;
        ++slots_made_;
    }
    Slot& taken = slot(number);
    Slot::Source& source = taken.source;
    source.what = step.what;
    source.path.assign(step.path, step.path_length);
    source.name_at = step.name_at;
    source.folder = step.folder;
    source.kind = step.kind;
    source.opened = step.opened;
    source.origin = {step.pid, step.address};
    source.process_number = step.process_number;
    source.process = step.process;
    source.zeros_before = step.zeros_before;
    source.zeros_after = step.zeros_after;
    taken.reading = Slot::Reading{};
    taken.reading.size = step.size;
    Slot::Results& results = taken.results;
    results.finder.reset();
    results.base = 0;
    results.feed = nullptr;
    results.found = false;
    results.failed = step.what == WalkStep::What::failure;
    results.error = step.error;
    results.reason = step.reason;
    results.base = step.address;
    results.next_address = step.address;
}

void OrderedSearch::process(Worker& worker, const Scheduler::Unit& unit)
{
    if (unit.batch)
        search_batch(worker, unit);
    else if (unit.chunk == 0)
        start_input(worker, unit.input);
    else if (slot(unit.input).reading.ring != nullptr)
        search_unpacked(worker, unit.input, unit.chunk);
    else
        search_chunk(worker, unit.input, unit.chunk);
    // Inputs begun count too: a tree of empty files reads nothing.
    if (unit.chunk == 0) worker.inputs_since_check += unit.count;
    watch_output(worker);
}

void OrderedSearch::end_unit(Worker& worker, const Ending& ending)
{
    if (worker.pending_count == pending_limit) broken("more unit ends waiting than a worker keeps");
    worker.pending[worker.pending_count++] = ending;
}

// Tells the scheduler the units the worker has ended; an input whose last
// reader this was is over: its failure and status go to the writer, and
// its file is closed once the lock is let go.
void OrderedSearch::settle(Worker& worker)
{
    for (std::size_t at = 0; at < worker.pending_count; ++at) {
        const Ending& ending = worker.pending[at];
        if (ending.release_folder) {
            if (released_count_ == released_capacity) broken("more folders to let go than kept");
            released_[released_count_++] = slot(ending.input).source.folder;
            scheduler_.unblock();
        }
        if (ending.release_opened) {
            --opened_held_;
            scheduler_.unblock();
        }
        if (ending.only_releases || !scheduler_.end(ending.input, ending.chunk, ending.fed, ending.ending)) continue;
        const Slot::Source& source = slot(ending.input).source;
        if (source.what == WalkStep::What::memory) {
            if (ended_process_count_ == released_capacity) broken("more process inputs ended than kept");
            ended_processes_[ended_process_count_++] = source.process_number;
        }
        Slot::Reading& reading = slot(ending.input).reading;
        if (reading.open) {
            if (worker.closing_count == pending_limit) broken("more inputs to close than a worker keeps");
            worker.closing[worker.closing_count++] = reading.handle;
            reading.open = false;
        }
        report(worker, ending.input);
    }
    worker.pending_count = 0;
}

void OrderedSearch::close_inputs(Worker& worker)
{
    for (std::size_t at = 0; at < worker.closing_count; ++at) platform::close_input(worker.closing[at]);
    worker.closing_count = 0;
}

void OrderedSearch::report(Worker& worker, std::uint64_t number)
{
    Slot& over = slot(number);
    const Slot::Results& results = over.results;
    const Slot::Source& source = over.source;
    worker.message.clear();
    std::size_t group = 0;
    if (results.failed) {
        worker.message = "sealfind: ";
        if (source.origin.pid != 0) {
            // A process is named once, whichever of its inputs failed.
            group = source.process_number + 1;
            worker.message += "process " + std::to_string(source.origin.pid);
        } else {
            append_displayed_path(worker.message, worker.scratch, source.path.data(), source.path.size(),
                                  settings_.display);
        }
        worker.message += ": ";
        if (results.reason != nullptr)
            worker.message += results.reason;
        else if (platform::addresses_too_wide(results.error))
            worker.message += "a 32-bit sealfind cannot read a 64-bit process";
        else
            worker.message += platform::describe(results.error).text;
        worker.message += '\n';
    }
    writer_.finish(number, results.found, worker.message, group);
}

void OrderedSearch::fail(Worker& worker, std::uint64_t number, const platform::Error& error)
{
    Slot::Results& results = slot(number).results;
    results.failed = true;
    results.error = error;
    end_unit(worker, {number, 0, true, true});
}

void OrderedSearch::start_input(Worker& worker, std::uint64_t number)
{
    Slot& input = slot(number);
    Slot::Reading& reading = input.reading;
    platform::Error error;
    platform::Kind kind = platform::Kind::regular;
    switch (input.source.what) {
    case WalkStep::What::entry:  // handed out in batches, but for a lone one
        return search_batch(worker, {number, 0, 1, true});
    case WalkStep::What::opened: {
        reading.handle = input.source.opened.input;
        reading.size = input.source.opened.size;
        reading.open = true;
        const Ending begun(number, 0, false, false, true, false, true);  // its descriptor is the reading's now
        end_unit(worker, begun);
        return search_file(worker, number, false);
    }
    case WalkStep::What::operand:
        // What may wait (a FIFO waits for its writer) waits only once
        // everything before it is printed.
        if (input.source.kind != platform::Kind::regular && !wait_head(worker, number))
            return end_unit(worker, {number, 0, false, true});
        if (!platform::open_input(input.source.path.c_str(), reading.handle, error))
            return fail(worker, number, error);
        reading.open = true;
        if (!platform::examine_input(reading.handle, kind, reading.size, error)) return fail(worker, number, error);
        if (kind != platform::Kind::regular) return search_stream(worker, number);
        return search_file(worker, number, false);
    case WalkStep::What::standard_input:
        if (!wait_head(worker, number)) return end_unit(worker, {number, 0, false, true});
        if (settings_.input_closed) {
            error.number = EBADF;
            return fail(worker, number, error);
        }
        reading.handle = platform::standard_input();
        reading.open = true;
        return search_stream(worker, number);
    case WalkStep::What::memory:  // its size is the run's, from the walk
        return search_file(worker, number, false);
    case WalkStep::What::failure:
        return end_unit(worker, {number, 0, true, true});
    }
}

// The small files of a tree, read together; each searched in its turn
// here. One too large for its part of the batch buffer is searched as any
// large file: by chunks that every worker takes, this one first.
void OrderedSearch::search_batch(Worker& worker, const Scheduler::Unit& unit)
{
    if (worker.reader == nullptr && (worker.reader = platform::open_entry_reader()) == nullptr)
        broken("no memory for reading a batch");
    platform::EntryRead reads[platform::entry_batch_limit];
    const std::size_t count = unit.count;
    for (std::size_t at = 0; at < count; ++at) {
        const Slot::Source& source = slot(unit.input + at).source;
        platform::EntryRead& read = reads[at];
        read.folder = &walk_.folder(source.folder);
        read.path = source.path.c_str();
        read.name_at = source.name_at;
        read.buffer = worker.batch + at * small_file_limit;
        read.capacity = small_file_limit;
    }
    if (writer_.going(unit.input)) platform::read_entries(*worker.reader, reads, count);
    for (std::size_t at = 0; at < count; ++at) {
        const std::uint64_t number = unit.input + at;
        const platform::EntryRead& read = reads[at];
        Ending ending(number, 0, true, true, false, true);
        if (!writer_.going(number)) {
            // Not opened, or opened for nothing: the run ends before it.
            if (read.outcome == platform::EntryRead::Outcome::opened) platform::close_input(read.opened.input);
            ending.fed = false;
            end_unit(worker, ending);
            continue;
        }
        switch (read.outcome) {
        case platform::EntryRead::Outcome::whole:
            if (packed(read.buffer, read.size)) {
                InputSource source(read.buffer, read.size);
                unpack(worker, number, source);
                ending.fed = false;  // its producer's end: its chunk 0 counted as fed when it began
            } else {
                search_bytes(worker, number, read.buffer, read.size);
            }
            break;
        case platform::EntryRead::Outcome::skipped:
            break;
        case platform::EntryRead::Outcome::failed:
            slot(number).results.failed = true;
            slot(number).results.error = read.error;
            break;
        case platform::EntryRead::Outcome::opened: {
            Slot::Reading& reading = slot(number).reading;
            reading.handle = read.opened.input;
            reading.size = read.opened.size;
            reading.open = true;
            const Ending opened(number, 0, false, false, true, true);  // its folder only: the file is open
            end_unit(worker, opened);
            search_file(worker, number, true);
            continue;
        }
        }
        end_unit(worker, ending);
    }
}

// A regular file (or a process's run of regions) open in its slot, from
// its chunk 0: its chunks are counted, handed to the other workers, and
// `whole_input` has this worker take them too, until none is left to take.
void OrderedSearch::search_file(Worker& worker, std::uint64_t number, bool whole_input)
{
    if (settings_.unpack && slot(number).source.what != WalkStep::What::memory && unpack_file(worker, number))
        return;
    Slot& input = slot(number);
    Slot::Reading& reading = input.reading;
    const std::uint64_t chunks = reading.size <= chunk_size ? 1 : (reading.size + chunk_size - 1) / chunk_size;
    reading.chunk_count = chunks;
    reading.holes = chunks > 1 && input.source.what != WalkStep::What::memory && platform::has_holes(reading.handle);
    if (chunks > 1) {
        {
            RunLock lock(*this);
            settle(worker);
            scheduler_.set_chunks(number, chunks);
            start_helpers();
        }
        close_inputs(worker);
    }
    search_chunk(worker, number, 0);
    if (!whole_input || chunks == 1) return;
    for (;;) {
        Scheduler::Unit unit;
        {
            RunLock lock(*this);
            settle(worker);
            if (!scheduler_.next_chunk(number, unit)) break;
        }
        close_inputs(worker);
        search_chunk(worker, number, unit.chunk);
        watch_output(worker);
    }
    close_inputs(worker);
}

// Bytes that are an input's whole content.
void OrderedSearch::search_bytes(Worker& worker, std::uint64_t number, const std::uint8_t* bytes, std::size_t size)
{
    worker.printing = number;
    const bool more = feed(worker, number, bytes, size);
    finish_input(worker, number, more);
    deliver(worker);
    worker.read_since_check += size;
}

// Reads the chunk at `offset`: `expected` bytes by the size the file had
// when opened. Reading stops once they are in, so a file read whole takes
// one read; the last chunk asks for one byte more, which only a file that
// has grown since gives. A file sized as empty is asked for a whole chunk:
// some that hold bytes though sized so (/proc/PID/pagemap) take only
// reads of whole words.
std::ptrdiff_t OrderedSearch::read_chunk(Worker& worker, std::uint64_t number, std::uint64_t offset,
                                         std::size_t expected, bool last, platform::Error& error)
{
    const Slot& input = slot(number);
    const std::size_t asked = !last ? expected : input.reading.size == 0 ? chunk_size : expected + 1;
    std::size_t filled = 0;
    do {
        const std::ptrdiff_t count =
            platform::read_input_at(input.reading.handle, offset + filled, worker.buffer + filled, asked - filled, error);
        if (count < 0) return -1;
        if (count == 0) break;
        filled += static_cast<std::size_t>(count);
    } while (filled < expected);
    worker.read_since_check += filled;
    return static_cast<std::ptrdiff_t>(filled);
}

// Reads `size` bytes of a process's memory from `offset` of its input into
// the worker's buffer, as the worker's segments: the untouched pages at the
// input's ends are zeros made here, never read; where memory cannot be read
// (a guard page, pages unmapped meanwhile), reading goes on at the next
// page boundary, as far as the chunk goes. False when the process can no
// longer be read at all.
bool OrderedSearch::read_memory_chunk(Worker& worker, const Slot& input, std::uint64_t offset, std::size_t size,
                                      platform::Error& error)
{
    const Slot::Source& source = input.source;
    const std::uint64_t read_from = source.zeros_before;
    const std::uint64_t read_to = input.reading.size - source.zeros_after;
    const std::uint64_t end = offset + size;
    worker.segment_count = 0;
    const auto keep = [&worker](std::size_t from, std::size_t to) {
        Segment* const last = worker.segment_count > 0 ? &worker.segments[worker.segment_count - 1] : nullptr;
        if (last != nullptr && last->to == from) {
            last->to = to;
            return;
        }
        if (worker.segment_count == segment_limit) broken("more parts of a chunk than pages");
        worker.segments[worker.segment_count++] = {from, to};
    };
    for (std::uint64_t at = offset; at < end;) {
        if (at < read_from || at >= read_to) {
            const std::uint64_t stop = at < read_from && read_from < end ? read_from : end;
            std::memset(worker.buffer + (at - offset), 0, static_cast<std::size_t>(stop - at));
            keep(static_cast<std::size_t>(at - offset), static_cast<std::size_t>(stop - offset));
            at = stop;
            continue;
        }
        const std::uint64_t stop = read_to < end ? read_to : end;
        const std::uint64_t address = source.origin.base + at;
        const std::ptrdiff_t count = platform::read_memory(*source.process, address, worker.buffer + (at - offset),
                                                           static_cast<std::size_t>(stop - at), error);
        if (count < 0) return false;
        if (count > 0) {
            keep(static_cast<std::size_t>(at - offset), static_cast<std::size_t>(at - offset) + count);
            at += static_cast<std::uint64_t>(count);
            continue;
        }
        const std::uint64_t next_page = (address / platform::smallest_page + 1) * platform::smallest_page;
        at = next_page - source.origin.base < stop ? next_page - source.origin.base : stop;
    }
    worker.read_since_check += size;
    return true;
}

// Feeds the segments of the chunk at `offset` of a memory input. A segment
// that does not start where the last byte fed ended follows memory that
// could not be read: what the finder had is over, as at an input's end, and
// it starts again at the segment, as a new input.
bool OrderedSearch::feed_memory(Worker& worker, std::uint64_t number, std::uint64_t offset)
{
    Slot& input = slot(number);
    Slot::Results& results = input.results;
    const std::uint64_t chunk_address = input.source.origin.base + offset;
    for (std::size_t at = 0; at < worker.segment_count; ++at) {
        const Segment& segment = worker.segments[at];
        const std::uint64_t address = chunk_address + segment.from;
        if (address != results.next_address) {
            Feed context{worker, number};
            results.feed = &context;
            const bool more = results.finder.finish();
            results.feed = nullptr;
            if (!more || !writer_.going(number)) return false;
            results.finder.reset();
            results.base = address;
        }
        results.next_address = chunk_address + segment.to;
        if (!feed(worker, number, worker.buffer + segment.from, segment.to - segment.from)) return false;
    }
    return true;
}

void OrderedSearch::search_chunk(Worker& worker, std::uint64_t number, std::uint64_t chunk)
{
    Slot& input = slot(number);
    const Slot::Reading& reading = input.reading;
    const std::uint64_t offset = chunk * chunk_size;
    const bool last = chunk + 1 == reading.chunk_count;
    const std::size_t expected = last ? static_cast<std::size_t>(reading.size - offset) : chunk_size;
    const bool memory = input.source.what == WalkStep::What::memory;
    platform::Error error;
    // A chunk inside a hole of a sparse file is zeros, not read; the last
    // one is always read, to see whether the file has grown.
    const std::uint64_t data =
        !memory && reading.holes && !last ? platform::next_data(reading.handle, offset, reading.size) : offset;
    const bool hole = data - offset >= chunk_size;
    std::ptrdiff_t size = 0;
    if (memory) {
        size = read_memory_chunk(worker, input, offset, expected, error) ? static_cast<std::ptrdiff_t>(expected) : -1;
    } else if (hole) {
        std::memset(worker.buffer, 0, chunk_size);
        size = static_cast<std::ptrdiff_t>(chunk_size);
    } else {
        size = read_chunk(worker, number, offset, expected, last, error);
    }
    if (chunk > 0) {
        bool turn, passed;
        {
            RunLock lock(*this);
            settle(worker);
            turn = scheduler_.wait_turn(number, chunk);
            passed = !turn && scheduler_.passed_over(number, chunk);
        }
        close_inputs(worker);
        // A chunk passed over ends nothing: the input goes on after it.
        if (!turn) return end_unit(worker, {number, chunk, false, !passed});
    } else if (!writer_.going(number)) {
        return end_unit(worker, {number, chunk, false, true});
    }
    // The input's turn is this unit's: its results are this worker's now.
    Slot::Results& results = input.results;
    if (size < 0) {
        results.failed = true;
        results.error = error;
        return end_unit(worker, {number, chunk, true, true});
    }
    worker.printing = number;
    bool more = memory ? feed_memory(worker, number, offset)
                       : feed(worker, number, worker.buffer, static_cast<std::size_t>(size));
    if (more && hole) pass_hole(worker, number, chunk, data);
    if (more && last && static_cast<std::size_t>(size) > expected) {
        // The file has grown since it was opened, or is sized as empty but
        // holds bytes: the rest, in order, here.
        more = read_on(worker, number, offset + static_cast<std::size_t>(size), error);
        if (results.failed) results.error = error;
    }
    const bool ending = !more || last || static_cast<std::size_t>(size) < expected || results.failed;
    if (ending) finish_input(worker, number, more && !results.failed);
    deliver(worker);
    end_unit(worker, {number, chunk, true, ending});
}

// The chunk, in its turn, was a hole that runs on to `data`: the chunks
// wholly inside it are passed over, not read or fed. The chunk's zeros have
// settled every occurrence before them, and a finder that starts afresh
// after the hole finds what one fed all its zeros would: the bytes an
// occurrence looks at beyond a fresh start would be zeros, which make no
// marker (the texture starts "DDS ") and cut no record.
void OrderedSearch::pass_hole(Worker& worker, std::uint64_t number, std::uint64_t chunk, std::uint64_t data)
{
    Slot& input = slot(number);
    const std::uint64_t last = input.reading.chunk_count - 1;
    const std::uint64_t next = data / chunk_size < last ? data / chunk_size : last;
    if (next <= chunk + 1) return;
    {
        RunLock lock(*this);
        settle(worker);
        scheduler_.pass_over(number, chunk, next);
    }
    close_inputs(worker);
    input.results.finder.reset();
    input.results.base = next * chunk_size;
}

// Reads and feeds an input from `at` to its end, past the size it was
// opened with, in whole chunks; watching for the reader of standard
// output, as a file sized as empty may run on for ever (/proc/PID/pagemap
// is the size of an address space). False where the search stopped or
// failed (results.failed, and `error`).
bool OrderedSearch::read_on(Worker& worker, std::uint64_t number, std::uint64_t at, platform::Error& error)
{
    Slot& input = slot(number);
    for (;;) {
        deliver(worker);
        watch_output(worker);
        if (!writer_.going(number)) return false;
        const std::ptrdiff_t size = platform::read_input_at(input.reading.handle, at, worker.buffer, chunk_size, error);
        if (size < 0) input.results.failed = true;
        if (size <= 0) return size == 0;
        at += static_cast<std::size_t>(size);
        worker.read_since_check += static_cast<std::size_t>(size);
        if (!feed(worker, number, worker.buffer, static_cast<std::size_t>(size))) return false;
    }
}

void OrderedSearch::search_stream(Worker& worker, std::uint64_t number)
{
    if (!wait_head(worker, number)) return end_unit(worker, {number, 0, false, true});
    // Whatever each read brings, in the order it comes; what it held is out
    // before the next read waits for more.
    Slot& input = slot(number);
    Slot::Results& results = input.results;
    bool more = true;
    platform::Error error;
    worker.printing = number;
    // -z: the first bytes, as many as tell what the stream is, say whether
    // it is packed; if not, they are searched first.
    std::size_t first = 0;
    bool first_failed = false, first_ended = false;
    if (settings_.unpack) {
        std::ptrdiff_t size = 1;
        while (first < layers::detect_size &&
               (size = platform::read_input(input.reading.handle, worker.buffer + first, chunk_size - first, error)) > 0)
            first += static_cast<std::size_t>(size);
        first_failed = size < 0;
        first_ended = size == 0;
        if (!first_failed && packed(worker.buffer, first)) {
            InputSource source(input.reading.handle, worker.buffer, first);
            unpack(worker, number, source);
            return end_unit(worker, {number, 0, false, true});
        }
    }
    for (;;) {
        std::ptrdiff_t size;
        if (first > 0) {
            size = static_cast<std::ptrdiff_t>(first);
            first = 0;
        } else if (first_failed || first_ended) {
            size = first_failed ? -1 : 0;
        } else {
            size = platform::read_input(input.reading.handle, worker.buffer, chunk_size, error);
        }
        if (size < 0) {
            results.failed = true;
            results.error = error;
            break;
        }
        if (size == 0) break;
        more = feed(worker, number, worker.buffer, static_cast<std::size_t>(size));
        deliver(worker);
        worker.read_since_check = chunk_size;  // a pipe may bring little at a time, and forever
        watch_output(worker);
        if (!more || !writer_.going(number)) break;
    }
    finish_input(worker, number, more && !results.failed && writer_.going(number));
    deliver(worker);
    end_unit(worker, {number, 0, true, true});
}

// -z: whether content that starts with `head` is a compressed stream or an
// archive the layer reader unpacks.
bool OrderedSearch::packed(const std::uint8_t* head, std::size_t size) const
{
    layers::Format format;
    return settings_.unpack && layers::detect(head, size < layers::detect_size ? size : layers::detect_size, format);
}

// -z: a regular file whose first bytes show packed content is searched as
// its unpacked content (true); any other is left to the search by chunks,
// which also tells a failure to read it.
bool OrderedSearch::unpack_file(Worker& worker, std::uint64_t number)
{
    Slot::Reading& reading = slot(number).reading;
    platform::Error error;
    std::size_t head = 0;
    for (std::ptrdiff_t count; head < layers::detect_size; head += static_cast<std::size_t>(count)) {
        count = platform::read_input_at(reading.handle, head, worker.buffer + head, layers::detect_size - head, error);
        if (count < 0) return false;
        if (count == 0) break;
    }
    if (!packed(worker.buffer, head)) return false;
    InputSource source(reading.handle, reading.size);
    unpack(worker, number, source);
    end_unit(worker, {number, 0, false, true});
    return true;
}

// The caller's chunk 0 of `number`, in its turn: this worker becomes the
// input's producer. The layer reader fills the worker's ring, each block
// handed on as the input's next chunk; then the blocks nobody took are
// searched here, and the worker leaves once no other unit of the input is
// out. The caller ends its unit, neither fed nor to be followed.
void OrderedSearch::unpack(Worker& worker, std::uint64_t number, InputSource& source)
{
    if (!worker.ring) worker.ring.reset(new ContentRing());
    if (!worker.unpacker) worker.unpacker.reset(new layers::Reader());
    slot(number).reading.ring = worker.ring.get();
    {
        RunLock lock(*this);
        settle(worker);
        scheduler_.produce(number);
    }
    close_inputs(worker);
    Producer producer(*this, worker, number, source.error());
    worker.ring->start(producer);
    if (worker.unpacker->read(source, *worker.ring) != layers::Outcome::stopped) worker.ring->end();
    for (;;) {
        Scheduler::Unit unit;
        bool take;
        {
            RunLock lock(*this);
            for (;;) {
                settle(worker);
                take = scheduler_.next_chunk(number, unit);
                if (take || scheduler_.made(number).alone) break;
                mutex_.wait();
            }
        }
        close_inputs(worker);
        if (!take) break;
        search_unpacked(worker, number, unit.chunk);
    }
}

// A chunk of unpacked content, in its turn: each content's bytes fed to
// the input's finder with the layers around them (the finder starting
// again for each content), and each failure said in its place.
void OrderedSearch::search_unpacked(Worker& worker, std::uint64_t number, std::uint64_t chunk)
{
    bool turn;
    {
        RunLock lock(*this);
        settle(worker);
        turn = scheduler_.wait_turn(number, chunk);
    }
    close_inputs(worker);
    if (!turn) return end_unit(worker, {number, chunk, false, true});
    // The input's turn is this unit's: its results are this worker's now,
    // and the block is this unit's to read until it ends.
    Slot& input = slot(number);
    const ContentRing::Block& block = input.reading.ring->block(chunk);
    Slot::Results& results = input.results;
    worker.printing = number;
    bool more = true;
    for (std::size_t at = 0; at < block.count && more; ++at) {
        const ContentRing::Piece& piece = block.pieces[at];
        if (piece.failure) {
            say_failure(worker, number, block, piece);
            continue;
        }
        if (piece.first) results.finder.reset();
        const Layers layers = block.chain(piece);
        const std::uint64_t base = piece.offset - results.finder.consumed();
        more = feed(worker, number, block.data + piece.at, piece.size, layers, base);
        if (more && piece.last) more = finish_input(worker, number, true, layers, base) && writer_.going(number);
    }
    deliver(worker);
    worker.read_since_check += block.used;
    end_unit(worker, {number, chunk, true, !more || block.ends_input});
}

// sealfind: PATH (member NAME)...: [FORMAT: ]REASON, after what the input
// printed before it.
void OrderedSearch::say_failure(Worker& worker, std::uint64_t number, const ContentRing::Block& block,
                                const ContentRing::Piece& piece)
{
    deliver(worker);
    const Slot::Source& source = slot(number).source;
    const Layers layers = block.chain(piece);
    std::string message = "sealfind: ";
    append_displayed_path(message, worker.scratch, source.path.data(), source.path.size(), settings_.display);
    append_message_members(message, worker.scratch, layers, settings_.display);
    message += ": ";
    if (piece.problem == layers::Problem::source) {
        message.append(block.reasons, piece.reason_at, piece.reason_size);
    } else {
        // A stream's or an archive's own fault names its format; a member's, the member alone.
        const Layer* innermost = layers.depth > 0 ? &layers.layers[layers.depth - 1] : nullptr;
        if (innermost != nullptr && !innermost->has_member) {
            message += innermost->format;
            message += ": ";
        }
        message += layers::problem_text(piece.problem);
    }
    message += '\n';
    {
        RunLock lock(*this);
        settle(worker);
        writer_.message(number, message);
    }
    close_inputs(worker);
}

bool OrderedSearch::feed(Worker& worker, std::uint64_t number, const std::uint8_t* bytes, std::size_t size,
                         const Layers& layers, std::uint64_t base)
{
    Slot::Results& results = slot(number).results;
    Feed context{worker, number, layers, base};
    results.feed = &context;
    const bool more = results.finder.feed(bytes, size);
    results.feed = nullptr;
    return more && writer_.going(number);
}

// The input (or a content of it) has ended: what waited for more bytes is
// reported, unless its search was stopped or failed. False where a report
// stopped the search.
bool OrderedSearch::finish_input(Worker& worker, std::uint64_t number, bool complete, const Layers& layers,
                                 std::uint64_t base)
{
    if (!complete) return true;
    Slot::Results& results = slot(number).results;
    Feed context{worker, number, layers, base};
    results.feed = &context;
    const bool more = results.finder.finish();
    results.feed = nullptr;
    return more;
}

// Hands what the worker printed to the writer.
bool OrderedSearch::deliver(Worker& worker)
{
    return worker.printer->flush();
}

bool OrderedSearch::sink(void* context, const char* bytes, std::size_t size)
{
    Worker& worker = *static_cast<Worker*>(context);
    OrderedSearch& search = *worker.search;
    bool written;
    {
        RunLock lock(search);
        // Units ended before are told first: the output may wait for them.
        search.settle(worker);
        written = search.writer_.write(worker.printing, bytes, size);
    }
    search.close_inputs(worker);
    return written;
}

bool OrderedSearch::wait_head(Worker& worker, std::uint64_t number)
{
    bool turn;
    {
        RunLock lock(*this);
        settle(worker);
        turn = writer_.wait_turn(number);
    }
    close_inputs(worker);
    return turn;
}

// A reader of standard output that has gone is noticed within a chunk's
// reading, even when nothing is found to write. Looked at once what was
// read is searched, so that it counts for the status.
void OrderedSearch::watch_output(Worker& worker)
{
    if (!settings_.watch_reader ||
        (worker.read_since_check < chunk_size && worker.inputs_since_check < Scheduler::batch_limit))
        return;
    worker.read_since_check = 0;
    worker.inputs_since_check = 0;
    if (!streams_.output_reader_gone()) return;
    {
        RunLock lock(*this);
        settle(worker);
        writer_.output_gone();
    }
    close_inputs(worker);
}

bool OrderedSearch::on_occurrence(void* context, const mt::Occurrence& occurrence)
{
    Slot& slot = *static_cast<Slot*>(context);
    OrderedSearch& search = *slot.search;
    const Feed& feed = *slot.results.feed;
    Worker& worker = feed.worker;
    const MatchPolicy::Decision decision = search.policy_.decide(occurrence);
    if (decision.found) slot.results.found = true;
    if (decision.stop_run) {
        RunLock lock(search);
        search.writer_.stop_after(feed.number);
    }
    const Slot::Source& source = slot.source;
    // In unpacked content (-z), offsets count from its start: the feed's base.
    const Origin origin{source.origin.pid, slot.results.base + feed.base};
    bool printed = true;
    if (decision.print_input) {
        // A process is listed once, whichever of its inputs holds one first.
        if (source.origin.pid == 0 || !search.process_listed_[source.process_number].exchange(true))
            printed = worker.printer->print_path(source.path.data(), source.path.size(), origin);
    }
    if (decision.print_occurrence)
        printed = worker.printer->print(source.path.data(), source.path.size(), occurrence, origin, feed.layers);
    if (printed && (decision.print_input || decision.print_occurrence) && search.settings_.terminal)
        printed = search.deliver(worker);
    return printed && !decision.stop_input;
}

}  // namespace sealfind
