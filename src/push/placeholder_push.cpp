// Placeholder so the object library is never empty.
namespace norvia { namespace { [[maybe_unused]] constexpr int kUnusedpush = 0; } }
