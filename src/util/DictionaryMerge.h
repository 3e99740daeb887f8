// Merging one string-keyed dictionary into another.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace norvia {

// Sets each of dict's entries on the receiver, overwriting keys present in both; the receiver's
// other keys stay.
void mergeWith(std::map<std::string, std::string>& receiver, const std::map<std::string, std::string>& dict);
void mergeWith(std::map<std::string, std::vector<std::string>>& receiver,
               const std::map<std::string, std::vector<std::string>>& dict);

}  // namespace norvia
