# Korvel's developer commands. Each target installs what it is missing first.
#   make test      C++ core tests and R tests, closing with "N passed, N failed"
#   make demo      calibrate the bundled LSAT-7 data and score it (the main job)
#   make check     build the source tarball (with the vignette) and R CMD check --as-cran it
#   make bench     benchmarks against mirt, ltm and TAM, and the C++ scaling runs
#   make sanitize  R tests and fuzz test under AddressSanitizer + UBSan
#   make valgrind  R tests and C++ tests under valgrind memcheck

.PHONY: test demo check bench sanitize valgrind clean

test:
	@bash tools/run_tests.sh

demo:
	@bash tools/demo.sh

check:
	@bash tools/check.sh

bench:
	@bash bench/run.sh

sanitize:
	@bash tools/sanitize.sh

valgrind:
	@bash tools/valgrind.sh

clean:
	rm -rf build
	./cleanup
