// The fixed texts of the contract routine's conditions and console lines,
// and of the failure nothing else names. Callers compare them exactly.
#ifndef CORVATH_R_TEXTS_H
#define CORVATH_R_TEXTS_H

namespace corvathlib {

namespace text {
constexpr const char* not_compatible_real = "not compatible with REALSXP";
constexpr const char* not_compatible_int = "not compatible with INTSXP";
constexpr const char* expecting_single_value = "expecting a single value";
constexpr const char* not_a_matrix = "not a matrix";
constexpr const char* index_out_of_bounds = "index out of bounds";
constexpr const char* col_out_of_bounds = "Mat::col(): index out of bounds";
constexpr const char* size_too_large = "Mat::init(): requested size is too large";
constexpr const char* dense_out_of_memory = "Mat::init(): out of memory";
constexpr const char* unknown_exception = "c++ exception (unknown reason)";
constexpr const char* weight_is_nan = "a class weight is NaN";
constexpr const char* weights_all_zero = "the class weights are all zero";
}  // namespace text

}  // namespace corvathlib

#endif
