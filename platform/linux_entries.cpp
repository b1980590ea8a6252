// Reading a batch of a tree's small files on Linux. Each file takes four
// steps: open (relative to its folder, never through a link, never
// waiting, never onto another mount), a look at what was opened, one read
// of the whole buffer, and a close. Through io_uring, the steps of a whole
// batch go to the kernel in one call, linked so that each file's steps run
// in order and a step that fails skips the rest: the open puts the file in
// a slot of the ring's own table, not among the process's descriptors; the
// look is an fadvise with no effect, which a FIFO refuses before a byte of
// it is read; a read that fills the buffer leaves the file to be opened
// again, as large files are.
//
// The walk never enters a folder of a file system whose files are made up
// as they are read (proc, sysfs and their kind), so no batch comes from
// one; an entry that is a mount of its own (a single file bind-mounted
// there, perhaps /proc/kmsg) is refused by the open (RESOLVE_NO_XDEV), so
// that nothing of it is read before open_entry has looked at what it is.
//
// Where a read shorter than asked may not mean the file's end (file systems
// of generated or remote files), where the kernel refuses io_uring
// (seccomp, an old kernel, io_uring_disabled) or a step's outcome is not
// one of those expected (a mount, a file under a lease), each file takes
// the plain calls instead: open, fstat, read, close.
#include "platform/entry_read.hpp"
#include "platform/linux_file_systems.hpp"
#include "platform/posix.hpp"

#include <fcntl.h>
#include <liburing.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iterator>
#include <new>

namespace platform {

struct EntryReader {
    io_uring ring;
    bool ring_ready = false;
    open_how how{};  // every open's, read by the kernel as the batch is submitted
    // File systems already asked: whether a short read of a regular file
    // there means its end.
    struct Device {
        std::uint64_t device = 0;
        bool whole_reads = false;
    };
    Device devices[8];
    std::size_t device_count = 0;
    std::size_t device_next = 0;
};

namespace {

using posix::system_error;

// The steps of a file, told apart in their completions' user data.
enum Step : std::uint64_t { open_step, look_step, read_step, close_step, steps };

bool folder_reads_whole(EntryReader& reader, const Folder& folder)
{
    for (std::size_t at = 0; at < reader.device_count; ++at)
        if (reader.devices[at].device == folder.device) return reader.devices[at].whole_reads;
    struct statfs system;
    const bool whole = fstatfs(static_cast<int>(folder.handle), &system) == 0 && linux_fs::reads_whole(system.f_type);
    EntryReader::Device& remembered = reader.devices[reader.device_next];
    reader.device_next = (reader.device_next + 1) % std::size(reader.devices);
    if (reader.device_count < std::size(reader.devices)) ++reader.device_count;
    remembered = {folder.device, whole};
    return whole;
}

void set_failed(EntryRead& entry, const Error& error)
{
    entry.outcome = EntryRead::Outcome::failed;
    entry.error = error;
}

bool set_up_ring(EntryReader& reader)
{
    // Completions are gathered by the thread that submits, when it asks;
    // kernels older than 6.1 take a ring without those flags.
    io_uring_params params{};
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    int failure = io_uring_queue_init_params(steps * entry_batch_limit, &reader.ring, &params);
    if (failure == -EINVAL) {
        params = io_uring_params{};
        failure = io_uring_queue_init_params(steps * entry_batch_limit, &reader.ring, &params);
    }
    if (failure != 0) return false;  // refused: plain calls
    if (io_uring_register_files_sparse(&reader.ring, entry_batch_limit) != 0) {
        io_uring_queue_exit(&reader.ring);
        return false;
    }
    return true;
}

void queue(EntryReader& reader, EntryRead& entry, unsigned slot)
{
    io_uring* const ring = &reader.ring;
    const std::uint64_t tag = std::uint64_t{slot} * steps;
    io_uring_sqe* sqe = io_uring_get_sqe(ring);
    io_uring_prep_openat2_direct(sqe, static_cast<int>(entry.folder->handle), entry.path + entry.name_at,
                                 &reader.how, slot);
    sqe->flags |= IOSQE_IO_LINK;
    sqe->user_data = tag + open_step;
    sqe = io_uring_get_sqe(ring);
    io_uring_prep_fadvise(sqe, static_cast<int>(slot), 0, 0, POSIX_FADV_NORMAL);
    sqe->flags |= IOSQE_FIXED_FILE | IOSQE_IO_LINK;
    sqe->user_data = tag + look_step;
    sqe = io_uring_get_sqe(ring);
    io_uring_prep_read(sqe, static_cast<int>(slot), entry.buffer, static_cast<unsigned>(entry.capacity), 0);
    sqe->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;  // the close comes whatever the read gave
    sqe->user_data = tag + read_step;
    sqe = io_uring_get_sqe(ring);
    io_uring_prep_close_direct(sqe, slot);
    sqe->user_data = tag + close_step;
}

// What the steps of one entry gave, their results in step order; false
// where the plain calls are to tell instead.
bool settle(EntryRead& entry, const int (&result)[steps])
{
    entry.outcome = EntryRead::Outcome::skipped;
    if (result[open_step] < 0) {
        const int failure = -result[open_step];
        // A link, or a socket or device that cannot be opened: skipped, as in the listing.
        if (failure == ELOOP || failure == ENXIO || failure == ENODEV) return true;
        // A mount (EXDEV) or a file under a lease (EAGAIN): open_entry decides.
        if (failure == EINVAL || failure == EOPNOTSUPP || failure == ECANCELED || failure == EXDEV ||
            failure == EAGAIN)
            return false;
        set_failed(entry, system_error(failure));
        return true;
    }
    if (result[look_step] == -ESPIPE) return true;  // a FIFO: skipped, unread
    if (result[look_step] < 0) return false;
    if (result[read_step] == -EISDIR) return true;  // a folder swapped in: skipped
    if (result[read_step] < 0) {
        const int failure = -result[read_step];
        if (failure == EAGAIN || failure == EINVAL || failure == EOPNOTSUPP || failure == ECANCELED) return false;
        set_failed(entry, system_error(failure));
        return true;
    }
    if (static_cast<std::size_t>(result[read_step]) >= entry.capacity) return false;  // large: opened again
    entry.outcome = EntryRead::Outcome::whole;
    entry.size = static_cast<std::size_t>(result[read_step]);
    return true;
}

// Submits what is queued and gathers its `queued` completions, the result
// of each step of slot S at results[S][step]. Every step completes, those
// skipped by a failure before them with -ECANCELED; a wait cut short by a
// signal is waited again. False where the ring itself failed: it is given
// up, and the plain calls take over.
bool gather(EntryReader& reader, unsigned queued, int (*results)[steps])
{
    int submitted;
    do {
        submitted = io_uring_submit_and_wait(&reader.ring, queued);
    } while (submitted == -EINTR);
    unsigned seen = 0;
    while (submitted >= 0 && seen < queued) {
        io_uring_cqe* cqe;
        const int waited = io_uring_wait_cqe(&reader.ring, &cqe);
        if (waited == -EINTR) continue;
        if (waited < 0) break;
        const std::uint64_t tag = cqe->user_data;
        if (results != nullptr) results[tag / steps][tag % steps] = cqe->res;
        io_uring_cqe_seen(&reader.ring, cqe);
        ++seen;
    }
    if (seen == queued) return true;
    io_uring_queue_exit(&reader.ring);
    reader.ring_ready = false;
    return false;
}

// Closes the slots whose close was skipped with the rest of their steps.
void close_slots(EntryReader& reader, const bool* open_slots, std::size_t count)
{
    unsigned queued = 0;
    for (unsigned slot = 0; slot < count; ++slot) {
        if (!open_slots[slot]) continue;
        io_uring_sqe* const sqe = io_uring_get_sqe(&reader.ring);
        io_uring_prep_close_direct(sqe, slot);
        sqe->user_data = std::uint64_t{slot} * steps + close_step;
        ++queued;
    }
    if (queued != 0) gather(reader, queued, nullptr);
}

}  // namespace

EntryReader* open_entry_reader()
{
    EntryReader* const reader = new (std::nothrow) EntryReader;
    if (reader == nullptr) return nullptr;
    reader->how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    reader->how.resolve = RESOLVE_NO_XDEV;
    reader->ring_ready = set_up_ring(*reader);
    return reader;
}

void close_entry_reader(EntryReader* reader)
{
    if (reader == nullptr) return;
    if (reader->ring_ready) io_uring_queue_exit(&reader->ring);
    delete reader;
}

void read_entries(EntryReader& reader, EntryRead* entries, std::size_t count)
{
    bool through_ring[entry_batch_limit] = {};
    unsigned queued = 0;
    for (std::size_t at = 0; at < count && at < entry_batch_limit; ++at) {
        EntryRead& entry = entries[at];
        if (reader.ring_ready && entry.capacity <= 0x7FFFFFFF && folder_reads_whole(reader, *entry.folder)) {
            queue(reader, entry, static_cast<unsigned>(at));
            through_ring[at] = true;
            queued += steps;
        }
    }
    int results[entry_batch_limit][steps];
    const bool completed = queued == 0 || gather(reader, queued, results);
    bool open_slots[entry_batch_limit] = {};
    for (std::size_t at = 0; at < count && at < entry_batch_limit; ++at) {
        if (through_ring[at] && completed) {
            open_slots[at] = results[at][open_step] >= 0 && results[at][close_step] == -ECANCELED;
            if (settle(entries[at], results[at])) continue;
        }
        read_entry(entries[at]);
    }
    if (reader.ring_ready) close_slots(reader, open_slots, count);
}

}  // namespace platform
