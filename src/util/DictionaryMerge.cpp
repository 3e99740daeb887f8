/*
 * Copies dict's entries into the receiver one by one; insert_or_assign replaces the value of a key
 * already there, where insert would keep the old one.
 */
#include "util/DictionaryMerge.h"

namespace norvia {

void mergeWith(std::map<std::string, std::string>& receiver, const std::map<std::string, std::string>& dict) {
    for (const auto& [key, value] : dict) receiver.insert_or_assign(key, value);
}

void mergeWith(std::map<std::string, std::vector<std::string>>& receiver,
               const std::map<std::string, std::vector<std::string>>& dict) {
    for (const auto& [key, value] : dict) receiver.insert_or_assign(key, value);
}

}  // namespace norvia
