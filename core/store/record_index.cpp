/*
 * Maps each pair of device and record number to the position of its record with the latest
 * `acquired`.
 */
#include "store/record_index.h"

namespace talven {

// The first number fills the upper 32 bits, so pairs never collide: (1, 2) gives 0x100000002.
uint64_t record_index_key(uint32_t n, uint32_t r) { return (static_cast<uint64_t>(n) << 32) | r; }

void index_record(RecordIndex& index, const std::vector<Record>& records, size_t pos) {
    const Record& rec = records[pos];
    auto [it, inserted] = index.last_acquired.try_emplace(record_index_key(rec.deviceNum, rec.recordNum), pos);
    // On equal `acquired` the position indexed last wins, so a rebuild keeps the highest.
    if (!inserted && records[it->second].acquired <= rec.acquired) it->second = pos;
}

void rebuild_record_index(RecordIndex& index, const std::vector<Record>& records) {
    index.last_acquired.clear();
    for (size_t i = 0; i < records.size(); ++i) index_record(index, records, i);
    index.covered = records.size();
    index.valid = true;
}

}  // namespace talven
