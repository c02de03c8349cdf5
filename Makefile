# Thin wrapper over the scripts; see README.md.
.PHONY: deps build test asan demo bench clean
deps:
	bash scripts/install-deps
build:
	bash scripts/build release
test:
	bash scripts/test
asan:
	QIV_SANITIZE=1 bash scripts/test
demo:
	bash scripts/demo
bench:
	bash scripts/bench
clean:
	rm -rf build
