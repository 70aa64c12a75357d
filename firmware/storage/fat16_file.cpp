// FAT16 files: handles, reading, seeking, writing and resizing.
#include <cstdlib>
#include <cstring>

#include "storage/fat16_internal.h"

namespace {

constexpr uint16_t kCountMax = FAT16_COUNT_MAX;

enum class Step { kNext, kEnd, kStop };

// The cluster after `cluster`, which has index `index` in the file's chain. kEnd where the
// chain ends; kStop where it would come back to a cluster it passed, or on a read
// failure. Uses and keeps the handle's knowledge of the chain: its length and the run of
// clusters in a row that the last FAT read showed.
Step next_in_chain(fat16_file_struct* fd, uint16_t cluster, uint32_t index, uint16_t* next) {
  const fat16_fs_struct* fs = fd->fs;
  *next = 0;
  if (fd->chain_length == 0) fd->chain_length = fat16_chain_length(fs, fd->dir_entry.cluster);
  if (fd->chain_length == 0) return Step::kStop;
  if (index + 1 >= fd->chain_length) {
    // The last cluster before the chain ends or loops: which of the two it is.
    uint16_t v;
    if (!fat16_read_fat_entry(fs, cluster, &v)) return Step::kStop;
    return fat16_cluster_valid(fs, v) ? Step::kStop : Step::kEnd;
  }
  if (fd->run_last == 0 || cluster < fd->run_first || cluster > fd->run_last) {
    uint16_t run_last;
    const uint16_t after = fat16_read_run(fs, cluster, &run_last);
    if (run_last == 0) return Step::kStop;
    fd->run_first = cluster;
    fd->run_last = run_last;
    fd->run_next = after;
  }
  *next = cluster < fd->run_last ? static_cast<uint16_t>(cluster + 1) : fd->run_next;
  return *next != 0 ? Step::kNext : Step::kStop;  // within the length the chain goes on
}

// Claims clusters in a row for the `bytes` still to be written behind `last`, the end of
// the handle's chain, and records them in the handle. The first of them, or 0.
uint16_t grow_chain(fat16_file_struct* fd, uint16_t last, uint32_t bytes) {
  const uint32_t cluster_size = fd->fs->header.cluster_size;
  const uint32_t wanted = (bytes + cluster_size - 1) / cluster_size;
  uint16_t run_last;
  const uint16_t added = fat16_claim_run(fd->fs, last, static_cast<uint16_t>(wanted), &run_last);
  if (added == 0) return 0;
  if (fd->chain_length != 0)
    fd->chain_length = static_cast<uint16_t>(fd->chain_length + run_last - added + 1);
  if (fd->run_last != last || added != last + 1u) fd->run_first = added;
  fd->run_last = run_last;
  fd->run_next = 0;
  return added;
}

void forget_chain(fat16_file_struct* fd) {
  fd->chain_length = 0;
  fd->run_first = 0;
  fd->run_last = 0;
  fd->run_next = 0;
}

// The cluster that holds byte `pos` of the file, walking from its first cluster; 0 when
// the chain ends or loops before.
uint16_t cluster_of_position(fat16_file_struct* fd, uint32_t pos) {
  const uint32_t steps = pos / fd->fs->header.cluster_size;
  uint16_t cluster = fd->dir_entry.cluster;
  for (uint32_t i = 0; i < steps && cluster != 0; ++i) {
    uint16_t next;
    if (next_in_chain(fd, cluster, i, &next) != Step::kNext) return 0;
    cluster = next;
  }
  return cluster;
}

}  // namespace

fat16_file_struct* fat16_open_file(fat16_fs_struct* fs, const fat16_dir_entry_struct* dir_entry) {
  if (fs == nullptr || dir_entry == nullptr || (dir_entry->attributes & FAT16_ATTRIB_DIR))
    return nullptr;
  auto* fd = static_cast<fat16_file_struct*>(std::malloc(sizeof(fat16_file_struct)));
  if (fd == nullptr) return nullptr;
  std::memcpy(&fd->dir_entry, dir_entry, sizeof *dir_entry);
  fd->fs = fs;
  fd->pos = 0;
  fd->pos_cluster = dir_entry->cluster;
  fd->stamp_due = 0;
  forget_chain(fd);
  return fd;
}

void fat16_close_file(fat16_file_struct* fd) {
  if (fd != nullptr && fd->stamp_due) fat16_write_dir_entry(fd->fs, &fd->dir_entry);
  std::free(fd);
}

int fat16_file_size(fat16_file_struct* file) {
  return file != nullptr ? static_cast<int>(file->dir_entry.file_size) : 0;
}

fat16_file_struct* open_file_in_dir(fat16_fs_struct* fs, fat16_dir_struct* dd, const char* name) {
  fat16_dir_entry_struct entry;
  if (!find_file_in_dir(fs, dd, name, &entry)) return nullptr;
  return fat16_open_file(fs, &entry);
}

int16_t fat16_read_file(fat16_file_struct* fd, uint8_t* buffer, uint16_t buffer_len) {
  if (fd == nullptr || buffer == nullptr || buffer_len == 0) return -1;
  const fat16_fs_struct* fs = fd->fs;
  if (buffer_len > kCountMax) buffer_len = kCountMax;
  const uint32_t size = fd->dir_entry.file_size;
  if (fd->pos >= size) return 0;
  if (size - fd->pos < buffer_len) buffer_len = static_cast<uint16_t>(size - fd->pos);

  const uint16_t cluster_size = fs->header.cluster_size;
  uint16_t cluster_num = fd->pos_cluster;
  uint16_t buffer_left = buffer_len;
  uint32_t first_cluster_offset = fd->pos % cluster_size;
  if (cluster_num == 0) {
    if (fd->dir_entry.cluster == 0) return fd->pos == 0 ? 0 : -1;
    if (!fat16_cluster_valid(fs, fd->dir_entry.cluster)) return -1;
    cluster_num = cluster_of_position(fd, fd->pos);
  }
  if (!fat16_cluster_valid(fs, cluster_num)) return -1;

  while (buffer_left != 0) {
    const uint32_t room = cluster_size - first_cluster_offset;
    const uint16_t copy_length = room < buffer_left ? static_cast<uint16_t>(room) : buffer_left;
    if (!fat16_device_read(fs, fat16_cluster_offset(fs, cluster_num) + first_cluster_offset, buffer,
                           copy_length)) {
      // A short count for what was read; nothing read is a failure, not the file's end.
      const auto got = static_cast<int16_t>(buffer_len - buffer_left);
      return got != 0 ? got : -1;
    }
    buffer += copy_length;
    buffer_left = static_cast<uint16_t>(buffer_left - copy_length);
    fd->pos += copy_length;
    if (first_cluster_offset + copy_length >= cluster_size) {
      // The chain ends, or comes back to a cluster it passed: a short count here, and
      // the next read fails.
      uint16_t next;
      if (next_in_chain(fd, cluster_num, (fd->pos - 1) / cluster_size, &next) != Step::kNext) {
        fd->pos_cluster = 0;
        return static_cast<int16_t>(buffer_len - buffer_left);
      }
      cluster_num = next;
      first_cluster_offset = 0;
    }
    fd->pos_cluster = cluster_num;
  }
  return static_cast<int16_t>(buffer_len);
}

uint8_t fat16_seek_file(fat16_file_struct* fd, int32_t* offset, uint8_t whence) {
  if (fd == nullptr || offset == nullptr) return 0;
  int64_t base;
  switch (whence) {
    case FAT16_SEEK_SET:
      base = 0;
      break;
    case FAT16_SEEK_CUR:
      base = fd->pos;
      break;
    case FAT16_SEEK_END:
      base = fd->dir_entry.file_size;
      break;
    default:
      return 0;
  }
  const int64_t target = base + *offset;
  if (target < 0 || target > static_cast<int64_t>(UINT32_MAX)) return 0;
  const uint32_t new_pos = static_cast<uint32_t>(target);
  if (new_pos > fd->dir_entry.file_size && !fat16_resize_file(fd, new_pos)) return 0;
  fd->pos = new_pos;
  fd->pos_cluster = 0;
  *offset = static_cast<int32_t>(new_pos);
  return 1;
}

int16_t fat16_write_file(fat16_file_struct* fd, const uint8_t* buffer, uint16_t buffer_len) {
  if (fd == nullptr || buffer == nullptr || buffer_len == 0) return -1;
  if (fd->pos > fd->dir_entry.file_size) return -1;
  fat16_fs_struct* fs = fd->fs;
  if (buffer_len > kCountMax) buffer_len = kCountMax;

  const uint16_t cluster_size = fs->header.cluster_size;
  const uint32_t start_pos = fd->pos;
  uint16_t cluster_num = fd->pos_cluster;
  uint16_t buffer_left = buffer_len;
  uint32_t first_cluster_offset = fd->pos % cluster_size;

  uint16_t claimed_first = 0;  // a first cluster claimed by this call
  if (cluster_num == 0) {
    cluster_num = fd->dir_entry.cluster;
    if (cluster_num == 0) {
      if (fd->pos != 0) return -1;
      cluster_num = fat16_append_clusters(fs, 0, 1);
      if (cluster_num == 0) return -1;
      fd->dir_entry.cluster = cluster_num;
      claimed_first = cluster_num;
      forget_chain(fd);
      fd->chain_length = 1;
    }
    // A first cluster that names no data must not be taken for "no chain" below.
    if (!fat16_cluster_valid(fs, cluster_num)) return -1;
    if (fd->pos != 0) {
      // The last cluster that holds a byte before pos; at a cluster boundary at the end
      // of the chain the next cluster is claimed.
      cluster_num = cluster_of_position(fd, fd->pos - 1);
      if (cluster_num == 0) return -1;
      if (first_cluster_offset == 0) {
        uint16_t next;
        const Step step = next_in_chain(fd, cluster_num, (fd->pos - 1) / cluster_size, &next);
        if (step == Step::kEnd) next = grow_chain(fd, cluster_num, buffer_left);
        if (next == 0) return -1;
        cluster_num = next;
      }
    }
  }
  if (!fat16_cluster_valid(fs, cluster_num)) return -1;

  while (buffer_left != 0) {
    const uint32_t room = cluster_size - first_cluster_offset;
    const uint16_t write_length = room < buffer_left ? static_cast<uint16_t>(room) : buffer_left;
    if (!fat16_device_write(fs, fat16_cluster_offset(fs, cluster_num) + first_cluster_offset,
                            buffer, write_length))
      break;
    buffer += write_length;
    buffer_left = static_cast<uint16_t>(buffer_left - write_length);
    fd->pos += write_length;
    if (first_cluster_offset + write_length >= cluster_size) {
      const uint32_t index = (fd->pos - 1) / cluster_size;
      // Done at the last cluster the handle knows of: whether the chain ends there (and a
      // cluster must be claimed) is for the next write to find out, with the FAT read
      // that the claim needs anyway.
      if (buffer_left == 0 && index + 1u >= fd->chain_length) {
        fd->pos_cluster = 0;
        break;
      }
      uint16_t next;
      const Step step = next_in_chain(fd, cluster_num, index, &next);
      if (step == Step::kEnd && buffer_left != 0) next = grow_chain(fd, cluster_num, buffer_left);
      if (next == 0) {
        fd->pos_cluster = 0;
        break;
      }
      cluster_num = next;
      first_cluster_offset = 0;
    }
    fd->pos_cluster = cluster_num;
  }

  int16_t written = static_cast<int16_t>(buffer_len - buffer_left);
  if (written == 0 && claimed_first != 0) {
    // Nothing reached the new cluster and no entry refers to it: give it back rather
    // than leave it claimed by no file.
    fat16_free_clusters(fs, claimed_first);
    fd->dir_entry.cluster = 0;
    fd->pos_cluster = 0;
    forget_chain(fd);
    return 0;
  }
  if (fd->pos > fd->dir_entry.file_size) {
    const uint32_t old_size = fd->dir_entry.file_size;
    fd->dir_entry.file_size = fd->pos;
    if (!fat16_write_dir_entry(fs, &fd->dir_entry)) {
      fd->pos = old_size;
      fd->pos_cluster = 0;
      written = static_cast<int16_t>(old_size - start_pos);
    } else {
      fd->stamp_due = 0;
    }
  } else if (claimed_first != 0) {
    // An entry with a size but no cluster: the new first cluster must reach the card,
    // or it belongs to no file and the data is lost.
    fd->stamp_due = fat16_write_dir_entry(fs, &fd->dir_entry) ? 0 : 1;
  } else if (written > 0) {
    fd->stamp_due = 1;  // the file changed within its size: its date follows at closing
  }
  return written;
}

uint8_t fat16_resize_file(fat16_file_struct* fd, uint32_t size) {
  if (fd == nullptr) return 0;
  fat16_fs_struct* fs = fd->fs;
  forget_chain(fd);  // the chain changes
  const uint16_t cluster_size = fs->header.cluster_size;
  uint16_t cluster_num = fd->dir_entry.cluster;
  uint32_t size_new = size;

  if (cluster_num != 0 || size != 0) {
    // Refuse at once what the volume cannot hold: nothing is claimed.
    const uint32_t clusters_needed = size / cluster_size + (size % cluster_size != 0);
    if (clusters_needed > static_cast<uint32_t>(fat16_cluster_max(fs) - 2)) return 0;
    if (cluster_num != 0 && !fat16_cluster_valid(fs, cluster_num)) return 0;

    fat16_chain_walk walk;
    while (size_new > cluster_size && cluster_num != 0) {
      if (!walk.step(cluster_num, fat16_cluster_max(fs))) return 0;  // the chain loops
      const uint16_t next = fat16_get_next_cluster(fs, cluster_num);
      if (next == 0) break;
      cluster_num = next;
      size_new -= cluster_size;
    }
    if (size_new > cluster_size || cluster_num == 0) {
      uint32_t count = size_new / cluster_size + (size_new % cluster_size != 0);
      if (cluster_num != 0) --count;
      const uint16_t added = fat16_append_clusters(fs, cluster_num, static_cast<uint16_t>(count));
      if (added == 0) return 0;
      if (cluster_num == 0) {
        cluster_num = added;
        fd->dir_entry.cluster = added;
      }
    }
    const uint16_t old_first = fd->dir_entry.cluster;
    fd->dir_entry.file_size = size;
    if (size == 0) fd->dir_entry.cluster = 0;
    if (!fat16_write_dir_entry(fs, &fd->dir_entry)) return 0;
    fd->stamp_due = 0;
    if (size == 0) {
      fat16_free_clusters(fs, old_first);
    } else if (size_new <= cluster_size) {
      fat16_terminate_clusters(fs, cluster_num);
    }
  }
  if (fd->pos >= size) {
    fd->pos = size;
    fd->pos_cluster = 0;
  }
  return 1;
}
