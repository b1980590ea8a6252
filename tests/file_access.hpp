// Who may use a file, as the tests of the write path compare it before and
// after a run (POSIX only).
#pragma once

#include <ostream>
#include <string>

// Runs a shell command in the current folder; its standard output, or
// "failed: ..." with its status.
std::string command_output(const std::string& command);

// What a file is, as far as who may use it: owner, group, mode, ACL,
// every extended attribute (root sees trusted.* and security.* too), its
// flags (-1 where the file system keeps none) and its file-system
// attributes (extended flags less those that tell how it is laid out,
// extent-size hint, project id; all -1 where there are none).
struct Access {
    unsigned uid = 0, gid = 0, mode = 0;
    std::string acl, attributes;
    long flags = -1;
    long extended_flags = -1, extent_size = -1, project = -1;
    bool operator==(const Access&) const = default;
};

void PrintTo(const Access& a, std::ostream* os);

// The access of the file at `path` (not following a link), by getfacl,
// getfattr and the file's own flags.
Access access_of(const std::string& path);
