/*
 * Captures who may use a file so write-path tests can compare it before and after a run. access_of
 * fills an Access from lstat, from getfacl and getfattr run through command_output, and from
 * ioctls on a descriptor; any field whose call fails keeps its default. The getfattr lines are
 * sorted so that attribute order does not matter.
 */
#include "file_access.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <vector>

std::string command_output(const std::string& command)
{
    // Standard error is merged in, so a command's own complaint ends up in the returned text.
    FILE* const pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return "failed to start: " + command;
    std::string output;
    char buffer[4096];
    for (std::size_t count; (count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, count);
    const int status = pclose(pipe);
    return status == 0 ? output : "failed (" + std::to_string(status) + "): " + command + ": " + output;
}

namespace {

// The lines of `text`, sorted: attributes come in the order the file
// system keeps them, which a copy need not repeat.
std::string sorted_lines(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

}  // namespace

void PrintTo(const Access& a, std::ostream* os)
{
    char ids[160];
    std::snprintf(ids, sizeof ids, "%u:%u %04o flags %lx, extended flags %lx, extent size %ld, project %ld\n", a.uid,
                  a.gid, a.mode, a.flags, a.extended_flags, a.extent_size, a.project);
    *os << ids << a.acl << a.attributes;
}

Access access_of(const std::string& path)
{
    Access access;
    struct stat status;
    // A path that cannot be stat'ed yields the all-default Access.
    if (lstat(path.c_str(), &status) != 0) return access;
    access.uid = status.st_uid;
    access.gid = status.st_gid;
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
    access.mode = status.st_mode & 07777;
    access.acl = command_output("getfacl -n -p '" + path + "'");
    access.attributes = sorted_lines(command_output("getfattr -h -d -m - -e hex '" + path + "'"));
    // O_NONBLOCK keeps a FIFO from blocking the open; with O_NOFOLLOW a link fails to open,
    // leaving its flags at -1.
    const int file = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    int flags = 0;
    if (file >= 0 && ioctl(file, FS_IOC_GETFLAGS, &flags) == 0) access.flags = flags;
    fsxattr extended{};
    if (file >= 0 && ioctl(file, FS_IOC_FSGETXATTR, &extended) == 0) {
        access.extended_flags = extended.fsx_xflags & ~(FS_XFLAG_PREALLOC | FS_XFLAG_HASATTR);
        access.extent_size = extended.fsx_extsize;
        access.project = extended.fsx_projid;
    }
    if (file >= 0) close(file);
    return access;
}

