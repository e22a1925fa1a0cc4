"""Module-level functions that the isolation tests run in worker processes."""
import vorn


def add(a, b, scale=1):
    return (a + b) * scale


def raise_key_error(key):
    raise KeyError(key)


def flock_with_negative_covariant_factor():
    # B_phi + iota*B_theta < 0: the library refuses the field and ends the process.
    field = vorn.FourierField([0, 1], [0, 0], [1.0, -0.1], 0.0, -1.0, nfp=2, n_grid=32)
    vorn.Flock(field, 0.4, 1, 0, max_fieldlines=4)
    return "not reached"


def deviation_after_unsafe_mode(vmec_file):
    field = vorn.BoozerField(vmec_file, 0.5)
    flock = vorn.Flock(field, None, 1, 0, max_fieldlines=16)
    with vorn.unsafe_mode() as report:
        flock.deviation()
    assert report.failed is True
    print("survived unsafe mode", flush=True)
    flock.deviation()  # unsafe mode is off again: the check ends the process
    return "not reached"


def load_boozer(vmec_file, s):
    field = vorn.BoozerField(vmec_file, s)
    return field.nfp, field.iota
