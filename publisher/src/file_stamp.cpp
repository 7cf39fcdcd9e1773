/*
 * Copies a file's size, times, inode and device from its metadata into a FileStamp, field by
 * field.
 */
#include <ombrel/publisher/file_stamp.hpp>

namespace ombrel::publish {

FileStamp stamp_of(const FileMetadata& status) {
  return FileStamp{.size = status.size,
                   .modified_ns = status.modified_ns,
                   .changed_ns = status.changed_ns,
                   .inode = status.inode,
                   .device = status.device};
}

} // namespace ombrel::publish
