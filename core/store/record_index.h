// Where the last-acquired record of each (timer, record number) stands in
// Store::records, for the re-stamp check of a received line. add_record
// keeps it up to date; it is rebuilt on use whenever `covered` no longer
// equals records.size() or `valid` is false (invalidate_record_index).
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "store/types.h"

namespace talven {

struct RecordIndex {
    std::unordered_map<uint64_t, size_t> last_acquired;
    size_t covered = 0;
    bool valid = false;
};

uint64_t record_index_key(uint32_t n, uint32_t r);
// Takes records[pos] into the index (the later `acquired` wins a tie).
void index_record(RecordIndex& index, const std::vector<Record>& records, size_t pos);
void rebuild_record_index(RecordIndex& index, const std::vector<Record>& records);

}  // namespace talven
