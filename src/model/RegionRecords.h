// Field tables of the region records (declared in the public header NorviaVaask/RecordsRegion.h).
#pragma once

#include "NorviaVaask/RecordsRegion.h"
#include "model/Codec.h"

namespace norvia::model {

// "c" and "id" are required and the rest optional, the same split that glFrom keeps. The
// specialisation has to be visible before the codec is first used with the type.
template <>
struct RecordTable<Gl> {
    static constexpr auto fields = std::make_tuple(req("c", &Gl::c), opt("e", &Gl::e), opt("er", &Gl::er),
                                                   opt("lr", &Gl::lr), opt("r", &Gl::r), req("id", &Gl::id));
};

template <>
struct RecordTable<B> {
    static constexpr auto fields = std::make_tuple(req("id", &B::id), req("ib", &B::ib), opt("major", &B::major),
                                                   opt("minor", &B::minor), opt("distance", &B::distance));
};

// The list is the only key and is required, so an object without "gl" fails to decode instead of
// giving an empty list.
template <>
struct RecordTable<Geofences> {
    static constexpr auto fields = std::make_tuple(req("gl", &Geofences::gl));
};

template <>
struct RecordTable<Beacons> {
    static constexpr auto fields = std::make_tuple(req("bl", &Beacons::bl));
};

}  // namespace norvia::model
