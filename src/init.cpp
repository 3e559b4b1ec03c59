// Registers the package's .Call routines with R. Dynamic lookup stays on, so the entry
// points are also found by their plain names, e.g. .Call("Korvel_uirtestimate", ...).
// Before R unloads the package, its parked worker threads are stopped and joined: they
// would otherwise go on running code that is no longer there.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "threads/parkedworkers.h"

extern "C" {
// C linkage keeps these names unmangled, so the symbols in the shared library are exactly the
// strings R looks up. It also drops the parameter list from the symbol: a prototype whose number
// of SEXPs differs from the definition still links, and the call then passes the wrong arguments.
// A change to a routine's parameters therefore has to be made in three places together: its
// definition, its prototype here and its count in callMethods.
SEXP Korvel_uirtestimate(SEXP, SEXP, SEXP);
SEXP Korvel_calibrate(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP Korvel_calibratefrom(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP Korvel_abilityinterface(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP Korvel_eapinterface(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP Korvel_mapinterface(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP Korvel_eapposterior(SEXP, SEXP, SEXP);
SEXP Korvel_likelihoodtraits(SEXP, SEXP, SEXP, SEXP);
// Functions with C linkage cannot be overloaded, so the form with five arguments needs a name of
// its own beside the one with four.
SEXP Korvel_likelihoodtraitsthreaded(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP Korvel_scoretable(SEXP, SEXP, SEXP, SEXP);
SEXP Korvel_posteriormodeerrors(SEXP, SEXP, SEXP, SEXP);
SEXP Korvel_teamsize(SEXP, SEXP, SEXP);
SEXP Korvel_plausiblevalues(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP Korvel_scorepatterns(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
// Eleven parameters stand on this line and one on the next, which makes the 12 given in the table.
SEXP Korvel_patternposterior(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                             SEXP);
SEXP Korvel_patternrows(SEXP, SEXP, SEXP);
SEXP Korvel_responsecounts(SEXP, SEXP);
SEXP Korvel_sharedvalues(SEXP);
// Empty parentheses mean no parameters in C++, hence the count 0 in the table; from R the call is
// .Call with the name alone.
SEXP Korvel_availablecores();
SEXP Korvel_physicalmemory();
SEXP Korvel_itemfit(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP Korvel_itemfittally(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP Korvel_scoregroupfit(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP Korvel_meansquares(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP Korvel_localdependence(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP Korvel_localdependencetally(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP Korvel_modelfit(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP Korvel_personfit(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP Korvel_residualcorrelation(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP Korvel_rowresidualcorrelation(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP Korvel_information(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP Korvel_quadraturerule(SEXP, SEXP, SEXP, SEXP);
SEXP Korvel_calibrategroups(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP Korvel_groupderivatives(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP Korvel_groupinformation(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
}

// Each row holds the name R sees, the address cast to R's generic function pointer, and the number
// of arguments after the name in .Call. The cast erases the real signature, so the compiler cannot
// check the count against the prototype. R does compare it with each call: Korvel_eapposterior is
// entered with 3, so a .Call that passes two arguments stops with an R error before any C++ runs.
// R reads rows until it meets a null name, so new entries go above the last row.
static const R_CallMethodDef callMethods[] = {
    {"Korvel_uirtestimate", reinterpret_cast<DL_FUNC>(&Korvel_uirtestimate), 3},
    {"Korvel_calibrate", reinterpret_cast<DL_FUNC>(&Korvel_calibrate), 11},
    {"Korvel_calibratefrom", reinterpret_cast<DL_FUNC>(&Korvel_calibratefrom), 6},
    {"Korvel_abilityinterface", reinterpret_cast<DL_FUNC>(&Korvel_abilityinterface), 6},
    {"Korvel_eapinterface", reinterpret_cast<DL_FUNC>(&Korvel_eapinterface), 5},
    {"Korvel_mapinterface", reinterpret_cast<DL_FUNC>(&Korvel_mapinterface), 5},
    {"Korvel_eapposterior", reinterpret_cast<DL_FUNC>(&Korvel_eapposterior), 3},
    {"Korvel_likelihoodtraits", reinterpret_cast<DL_FUNC>(&Korvel_likelihoodtraits), 4},
    {"Korvel_likelihoodtraitsthreaded", reinterpret_cast<DL_FUNC>(&Korvel_likelihoodtraitsthreaded),
     5},
    {"Korvel_scoretable", reinterpret_cast<DL_FUNC>(&Korvel_scoretable), 4},
    {"Korvel_posteriormodeerrors", reinterpret_cast<DL_FUNC>(&Korvel_posteriormodeerrors), 4},
    {"Korvel_teamsize", reinterpret_cast<DL_FUNC>(&Korvel_teamsize), 3},
    {"Korvel_plausiblevalues", reinterpret_cast<DL_FUNC>(&Korvel_plausiblevalues), 7},
    {"Korvel_scorepatterns", reinterpret_cast<DL_FUNC>(&Korvel_scorepatterns), 9},
    {"Korvel_patternposterior", reinterpret_cast<DL_FUNC>(&Korvel_patternposterior), 12},
    {"Korvel_patternrows", reinterpret_cast<DL_FUNC>(&Korvel_patternrows), 3},
    {"Korvel_responsecounts", reinterpret_cast<DL_FUNC>(&Korvel_responsecounts), 2},
    {"Korvel_sharedvalues", reinterpret_cast<DL_FUNC>(&Korvel_sharedvalues), 1},
    {"Korvel_availablecores", reinterpret_cast<DL_FUNC>(&Korvel_availablecores), 0},
    {"Korvel_physicalmemory", reinterpret_cast<DL_FUNC>(&Korvel_physicalmemory), 0},
    {"Korvel_itemfit", reinterpret_cast<DL_FUNC>(&Korvel_itemfit), 8},
    {"Korvel_itemfittally", reinterpret_cast<DL_FUNC>(&Korvel_itemfittally), 7},
    {"Korvel_scoregroupfit", reinterpret_cast<DL_FUNC>(&Korvel_scoregroupfit), 5},
    {"Korvel_meansquares", reinterpret_cast<DL_FUNC>(&Korvel_meansquares), 6},
    {"Korvel_localdependence", reinterpret_cast<DL_FUNC>(&Korvel_localdependence), 7},
    {"Korvel_localdependencetally", reinterpret_cast<DL_FUNC>(&Korvel_localdependencetally), 7},
    {"Korvel_modelfit", reinterpret_cast<DL_FUNC>(&Korvel_modelfit), 7},
    {"Korvel_personfit", reinterpret_cast<DL_FUNC>(&Korvel_personfit), 5},
    {"Korvel_residualcorrelation", reinterpret_cast<DL_FUNC>(&Korvel_residualcorrelation), 6},
    {"Korvel_rowresidualcorrelation", reinterpret_cast<DL_FUNC>(&Korvel_rowresidualcorrelation), 7},
    {"Korvel_information", reinterpret_cast<DL_FUNC>(&Korvel_information), 8},
    {"Korvel_quadraturerule", reinterpret_cast<DL_FUNC>(&Korvel_quadraturerule), 4},
    {"Korvel_calibrategroups", reinterpret_cast<DL_FUNC>(&Korvel_calibrategroups), 12},
    {"Korvel_groupderivatives", reinterpret_cast<DL_FUNC>(&Korvel_groupderivatives), 10},
    {"Korvel_groupinformation", reinterpret_cast<DL_FUNC>(&Korvel_groupinformation), 10},
    {nullptr, nullptr, 0}};

// R finds this hook by name when it loads the library: R_init_ followed by the library's name.
// Under another name, or with C++ linkage, it would not be run and the table would go
// unregistered.
extern "C" void R_init_Korvel(DllInfo* dll) {
  // The tables are taken in the order .C, .Call, .Fortran, .External; null means there are no
  // routines of that kind.
  R_registerRoutines(dll, nullptr, callMethods, nullptr, nullptr);
  // With TRUE, a name absent from the table is still searched for among the library's exported
  // symbols, but such a call gets no check of its argument count. FALSE would limit lookup by name
  // to the registered routines.
  R_useDynamicSymbols(dll, TRUE);
}

// R runs this hook when the library itself is unloaded, as by library.dynam.unload, while its code
// is still mapped. The DllInfo parameter stays unnamed because only the signature needs it.
extern "C" void R_unload_Korvel(DllInfo*) { korvel::stopIdleWorkers(); }
