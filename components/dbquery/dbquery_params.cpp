// The database query component's parameter table. "port" is read as the number it holds (a
// fraction dropped, true as 1); "address" must also not be empty and "jws_verification_path" is
// needed when verification is on, which the start checks beside the table (dbquery.cpp).
#include "quorcomp_params.h"

namespace quorcomp::params::tables {

namespace {

constexpr Key DBQUERY[] = {
    {"address", Type::Text, true, "required", 0, HOST_MAX_BYTES},
    {"port", Type::Number, true, "required", 1, 65535, nullptr, BOOLEAN_AS_NUMBER},
    {"https_certification_path", Type::Text, false, "`\"\"`", 0, PATH_MAX_BYTES},
    {"https_secretkey_path", Type::Text, false, "`\"\"`", 0, PATH_MAX_BYTES},
    {"enable_jws_verification", Type::Boolean, true, "required"},
    {"token_names", Type::TextArray, false, "`[]`", 0, NAME_MAX_BYTES},
    {"jws_verification_path", Type::Text, false, "`\"\"`", 0, PATH_MAX_BYTES},
};

}  // namespace

Table dbquery() { return DBQUERY; }

}  // namespace quorcomp::params::tables
