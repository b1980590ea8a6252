#include "tool/ordered_writer.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace sealfind {

void OrderedWriter::set_groups(std::size_t count)
{
    if (count != 0) group_said_.reset(new bool[count + 1]());
}

OrderedWriter::Place& OrderedWriter::place(std::uint64_t number)
{
    // Only the window's inputs have a place: one further on would take the
    // place of one not yet out.
    if (number < head_ || number - head_ >= window) {
        std::fputs("sealfind: internal error: output of an input outside the window\n", stderr);
        std::abort();
    }
    return places_[number % window];
}

bool OrderedWriter::write(std::uint64_t number, const char* bytes, std::size_t size)
{
    for (;;) {
        if (failed_) return false;
        if (number > stop_after_) return true;  // never printed
        if (number == head_) return emit(bytes, size);
        Place& waiting = place(number);
        if (waiting.waiting.size() + size <= waiting_limit) {
            waiting.waiting.append(bytes, size);
            return true;
        }
        mutex_.wait();  // full: until its turn
    }
}

void OrderedWriter::message(std::uint64_t number, const std::string& text)
{
    for (;;) {
        if (failed_ || number > stop_after_) return;  // never said
        if (number == head_) {
            trouble_ = true;
            return say(text);
        }
        Place& waiting = place(number);
        const std::size_t count = waiting.note_count;
        if (count < note_limit && waiting.waiting.size() + text.size() <= waiting_limit) {
            waiting.note_at[count] = waiting.waiting.size();
            waiting.note_size[count] = text.size();
            waiting.note_count = count + 1;
            waiting.waiting += text;
            return;
        }
        mutex_.wait();  // full: until its turn
    }
}

void OrderedWriter::finish(std::uint64_t number, bool found, const std::string& message, std::size_t group)
{
    Place& over = place(number);
    over.finished = true;
    over.found = found;
    over.message = message;
    over.group = group;
    advance();
}

// Writes, in order, every input from the head on that is over, and what
// the first one not over has printed so far.
void OrderedWriter::advance()
{
    while (!failed_ && head_ <= stop_after_) {
        Place& head = places_[head_ % window];
        if (!emit_waiting(head)) return;
        if (!head.finished) return;
        if (!head.message.empty()) {
            trouble_ = true;
            // A group's failure is said once, by its first input in order.
            if (head.group == 0 || !group_said_[head.group]) say(head.message);
            if (head.group != 0) group_said_[head.group] = true;
        }
        if (head.found) found_ = true;
        head.finished = false;  // the place is the next window's: its buffers stay
        head.found = false;
        head.message.clear();
        head.group = 0;
        ++head_;
        mutex_.notify_all();
    }
}

// What the head printed before its turn, with the messages among it.
bool OrderedWriter::emit_waiting(Place& head)
{
    const char* const bytes = head.waiting.data();
    std::size_t from = 0;
    for (std::size_t at = 0; at < head.note_count; ++at) {
        const std::size_t note = head.note_at[at];
        if (note > from && !emit(bytes + from, note - from)) return false;
        trouble_ = true;
        streams_.write_message(bytes + note, head.note_size[at]);
        from = note + head.note_size[at];
    }
    head.note_count = 0;
    if (head.waiting.size() > from && !emit(bytes + from, head.waiting.size() - from)) return false;
    head.waiting.clear();
    return true;
}

bool OrderedWriter::emit(const char* bytes, std::size_t size)
{
    platform::Error error;
    if (streams_.write_output(bytes, size, error)) return true;
    // A reader that has gone ends the run quietly, any other failure with a
    // message; either way, with the status the run has by now.
    failed_ = true;
    if (error.number != EPIPE) {
        say(std::string("sealfind: standard output: ") + streams_.describe(error) + "\n");
        trouble_ = true;
    }
    mutex_.notify_all();
    return false;
}

void OrderedWriter::say(const std::string& message)
{
    streams_.write_message(message.data(), message.size());
}

bool OrderedWriter::wait_turn(std::uint64_t number)
{
    while (head_ != number && going(number)) mutex_.wait();
    return going(number);
}

void OrderedWriter::stop_after(std::uint64_t number)
{
    if (number < stop_after_) stop_after_ = number;
    mutex_.notify_all();
}

void OrderedWriter::output_gone()
{
    failed_ = true;
    mutex_.notify_all();
}

bool OrderedWriter::found() const
{
    // Output that failed ended the run at the input whose turn it was: what
    // that input found counts, printed or not, and what inputs after it
    // found ahead of their turn does not, as in a run in order.
    if (found_) return true;
    if (!failed_ || head_ > stop_after_) return false;
    const Place& head = places_[head_ % window];
    return head.finished && head.found;
}

}  // namespace sealfind
