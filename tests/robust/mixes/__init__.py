"""The fault harness's mixes, one module each, named as in --only."""
