# The two commands of the README.
.PHONY: demo test build

# Builds and runs the server on a ready demo library, in the foreground.
demo:
	scripts/demo

# Installs what is needed, builds every configuration and runs all tests.
test:
	scripts/test

build:
	scripts/install-deps
	scripts/build-release
