// The sections of account messages built from cache records ("Acc", "Card",
// "Purse01".."Purse10") with the change selection stations rely on: without
// a previous record every member is written; with one, only the members
// whose value differs, followed by the identity members. And the "ACC_ADD"
// message of a whole account.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "cache/cache_records.h"
#include "messaging/station_messages.h"

namespace kirv {

// Each builder yields the text of one JSON object, or an empty text when a
// previous record is given and no member differs from it.
std::string GetAccJson(const TTransCacheData* APrev, const TTransCacheData& ANew);
// "MainSerialNo" is written last when `AMainSerialNo` is not empty.
std::string GetCardJson(const TCardData* APrev, const TCardData& ANew, std::string_view AMainSerialNo = {});
std::string GetPurseJson(const TPurseData* APrev, const TPurseData& ANew);

// "Purse%.2d": the member name of a purse's section.
std::string PurseSectionName(int purse_code);

// The "ACC_ADD" of a newly cached account: the full account, card and purse
// sections (purses by ascending code; nullptr where the account has none),
// then the trailer. The account section carries the account's
// LastUpdateTimestamp as it was; the trailer carries `last_update_timestamp`.
std::string BuildAccAddJson(const TTransCacheData& account, const TCardData& card,
                            const std::array<const TPurseData*, 10>& purses, std::string_view serial_no,
                            int64_t timestamp, int64_t last_update_timestamp);

}  // namespace kirv
