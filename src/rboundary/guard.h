// guardedCall: the exception guard of every .Call entry point. The body runs inside a
// try block; only after it has left (and every C++ object of the call is destroyed) does
// the guard talk to R's error machinery: an interrupt becomes R's interrupt, a standard
// exception an R condition of class c(<exception type>, "C++Error", "error", "condition"),
// anything else a plain R error.
#pragma once

#include <Rcpp.h>

#include <cstring>
#include <exception>
#include <string>
#include <type_traits>
#include <typeinfo>

namespace korvel {

// What R users read for an exception. Rcpp's argument conversion errors keep their
// classes but use the short lower-case texts that R code matches on.
inline std::string conditionMessage(const std::exception& e) {
  static const struct {
    const char* prefix;
    const char* message;
  } conversions[] = {{"Not a matrix", "not a matrix"},
                     {"Not compatible with requested type", "not compatible with requested type"},
                     {"Expecting a single value", "expecting a single value"}};
  const char* what = e.what();
  const bool fromRcpp = dynamic_cast<const Rcpp::not_compatible*>(&e) != nullptr ||
                        dynamic_cast<const Rcpp::not_a_matrix*>(&e) != nullptr;
  if (fromRcpp) {
    for (const auto& c : conversions) {
      if (std::strncmp(what, c.prefix, std::strlen(c.prefix)) == 0) return c.message;
    }
  }
  return what;
}

inline SEXP conditionFor(const std::exception& e) {
  Rcpp::Shelter<SEXP> shelter;
  SEXP call = shelter(get_last_call());
  SEXP classes = shelter(get_exception_classes(demangle(typeid(e).name())));
  return make_condition(conditionMessage(e), call, R_NilValue, classes);
}

// The storage type that an argument of parameter type T is coerced to.
template <typename T>
struct ArgumentStorage {
  static constexpr SEXPTYPE type = REALSXP;  // double, NumericVector, NumericMatrix
};
template <>
struct ArgumentStorage<int> {
  static constexpr SEXPTYPE type = INTSXP;
};
template <>
struct ArgumentStorage<bool> {
  static constexpr SEXPTYPE type = LGLSXP;
};

inline bool isCoercible(SEXP x) {
  switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
      return true;
    default:
      return false;
  }
}

struct Coercion {
  SEXP x;
  SEXPTYPE type;
};

inline SEXP coerceInR(void* coercion) {
  const Coercion& c = *static_cast<const Coercion*>(coercion);
  return Rf_coerceVector(c.x, c.type);
}

// Converts one .Call argument. Rcpp's input parameters convert lazily, when the called
// function's arguments are evaluated, in an order C++ leaves unspecified; converting each
// argument in its own statement makes the order that of the statements.
// R's coercion can leave by a long jump: a failed allocation, or a coercion warning that a
// handler turns into an exit (tryCatch(warning = ), options(warn = 2)). It therefore runs
// here under unwind protection, so the jump becomes Rcpp::LongjumpException and the
// arguments converted before are released as the stack unwinds. Values that Rcpp rejects
// (other types, scalars of a length other than 1) are left to Rcpp and its messages.
template <typename T>
T convertArgument(SEXP x) {
  constexpr SEXPTYPE target = ArgumentStorage<T>::type;
  constexpr bool scalar = std::is_arithmetic<T>::value;
  if (scalar && Rf_xlength(x) > R_LEN_T_MAX) {
    // Rcpp's length test reads a 32-bit length, which R refuses with an error of its own
    // for a long vector; the answer is the same as for any other length but 1.
    throw Rcpp::not_compatible("Expecting a single value: [extent=%s].",
                               std::to_string(Rf_xlength(x)));
  }
  if (TYPEOF(x) != target && isCoercible(x) && (!scalar || Rf_xlength(x) == 1)) {
    Coercion coercion{x, target};
    Rcpp::Shield<SEXP> coerced(Rcpp::unwindProtect(&coerceInR, &coercion));
    typename Rcpp::traits::input_parameter<T>::type parameter(coerced);
    return parameter;
  }
  typename Rcpp::traits::input_parameter<T>::type parameter(x);
  return parameter;
}

// Body: a callable returning the call's SEXP result. It must keep that result protected
// until its own locals (argument handles, RNG scope) are gone, e.g. by declaring the
// Rcpp::RObject that holds it first.
template <typename Body>
SEXP guardedCall(Body&& body) {
  SEXP condition = R_NilValue;
  SEXP jumpToken = R_NilValue;
  bool interrupted = false;
  try {
    return body();
  } catch (Rcpp::internal::InterruptedException&) {
    interrupted = true;
  } catch (Rcpp::LongjumpException& e) {
    jumpToken = e.token;
  } catch (std::exception& e) {
    // Building the condition evaluates R code (the call stack lookup) under unwind
    // protection; an R jump there must not escape this handler as an exception.
    try {
      condition = conditionFor(e);
    } catch (Rcpp::LongjumpException& jump) {
      jumpToken = jump.token;
    }
  } catch (...) {
    condition = string_to_try_error("c++ exception (unknown reason)");
  }
  if (interrupted) {
    Rf_onintr();
    return R_NilValue;
  }
  if (jumpToken != R_NilValue) Rcpp::internal::resumeJump(jumpToken);
  PROTECT(condition);
  SEXP stopCall = PROTECT(Rf_lang2(Rf_install("stop"), condition));
  Rf_eval(stopCall, R_GlobalEnv);
  UNPROTECT(2);
  return R_NilValue;
}

}  // namespace korvel
