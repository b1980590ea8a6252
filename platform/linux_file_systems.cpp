#include "platform/linux_file_systems.hpp"

namespace platform::linux_fs {

bool generated_on_reading(long type)
{
    switch (static_cast<unsigned long>(type) & 0xFFFFFFFFu) {
    case 0x9FA0:      // proc
    case 0x62656572:  // sysfs
    case 0x64626720:  // debugfs
    case 0x74726163:  // tracefs
    case 0x27E0EB:    // cgroup
    case 0x63677270:  // cgroup2
    case 0x73636673:  // securityfs
    case 0xF97CFF8C:  // selinuxfs
    case 0x43415D53:  // smackfs
    case 0x5A3C69F0:  // apparmorfs
    case 0x6165676C:  // pstore
    case 0xCAFE4A11:  // bpf
    case 0x62656570:  // configfs
    case 0xDE5E81E4:  // efivarfs
    case 0x65735543:  // fusectl
    case 0x1CD1:      // devpts
    case 0x19800202:  // mqueue
    case 0x42494E4D:  // binfmt_misc
    case 0x67596969:  // rpc_pipefs
    case 0x6E667364:  // nfsd
    case 0x6E736673:  // nsfs
    case 0x07655821:  // resctrl
    case 0x6C6F6F70:  // binderfs
    case 0xABBA1974:  // xenfs
    case 0x9FA1:      // openpromfs
    case 0x9FA2:      // usbdevfs
    case 0x0A647361:  // functionfs
    case 0xAEE71EE7:  // gadgetfs
        return true;
    default:
        return false;
    }
}

bool reads_whole(long type)
{
    switch (static_cast<unsigned long>(type) & 0xFFFFFFFFu) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0xF2F52010:  // f2fs
    case 0x794C7630:  // overlay
    case 0x73717368:  // squashfs
    case 0xE0F5E1E2:  // erofs
    case 0x2FC12FC1:  // zfs
    case 0xCA451A4E:  // bcachefs
    case 0x4D44:      // vfat
    case 0x2011BAB0:  // exfat
    case 0x7366746E:  // ntfs3
        return true;
    default:
        return false;
    }
}

}  // namespace platform::linux_fs
