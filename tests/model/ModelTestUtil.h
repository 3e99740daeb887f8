// Helpers shared by the model tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "model/Codec.h"

namespace norvia::test {

inline std::string fixture(const std::string& name) {
    std::ifstream in(std::string(NORVIA_SOURCE_DIR) + "/tests/model/fixtures/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing fixture " << name;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One decoding case: the JSON text and whether it must decode.
struct DecodeCase {
    const char* name;
    const char* json;
    bool decodes;
};

template <class R>
void expectDecodeCases(std::initializer_list<DecodeCase> cases) {
    for (const auto& c : cases) {
        model::DecodeError error;
        const bool ok = model::decode<R>(c.json, &error).has_value();
        EXPECT_EQ(ok, c.decodes) << c.name << ": " << c.json << (ok ? "" : "\n  error: " + error.description());
    }
}

}  // namespace norvia::test
