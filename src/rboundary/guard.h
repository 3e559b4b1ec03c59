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

// Converts one .Call argument. Rcpp's input parameters convert lazily, when the called
// function's arguments are evaluated, in an order C++ leaves unspecified; converting each
// argument in its own statement makes the order that of the statements.
template <typename T>
T convertArgument(SEXP x) {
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
    condition = conditionFor(e);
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
