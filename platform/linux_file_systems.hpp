// What Linux file systems are, told by the magic number fstatfs gives;
// shared by the walk (linux_read.cpp) and the batch reader
// (linux_entries.cpp), not part of the interface.
#pragma once

namespace platform::linux_fs {

// File systems whose files the kernel makes up as they are read, and
// that no walk searches: proc, sysfs, debugfs, tracefs, the cgroup file
// systems and their kind. Their files may block (/proc/kmsg), take what
// another reader waits for (/proc/kmsg again), or run to the size of an
// address space (/proc/PID/pagemap, /proc/kcore).
bool generated_on_reading(long type);

// File systems that give a regular file's bytes from its size, so that a
// read stops short only at the end: local disk and memory file systems.
bool reads_whole(long type);

}  // namespace platform::linux_fs
