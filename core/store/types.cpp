/*
 * Turns a record's status into its word and back; both functions must hold the same words.
 */
#include "store/types.h"

namespace talven {

const char* record_status_text(RecordStatus s) {
    switch (s) {
        case RecordStatus::Local: return "local";
        case RecordStatus::Synced: return "synced";
        case RecordStatus::Skipped: return "skipped";
    }
    // Reached only with a value outside the three enumerators, which reads as local.
    return "local";
}

std::optional<RecordStatus> deserialize_record_status(std::string_view text) {
    if (text == "local") return RecordStatus::Local;
    if (text == "synced") return RecordStatus::Synced;
    if (text == "skipped") return RecordStatus::Skipped;
    return std::nullopt;
}

}  // namespace talven
