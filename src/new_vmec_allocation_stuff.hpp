// Reading a VMEC equilibrium file into the equilibrium store.
#pragma once

#include "new_vmec_stuff_mod.hpp"

namespace vorn::vmec_alloc_sub {

// Opens the file named in store.netcdffile, reads the sizes (nstrm, nsurfm,
// kpar) and the scalars nper and rmajor, and sizes the store's arrays.
// A file that cannot be opened ends the process with three records (message,
// netCDF text, path).
void new_allocate_vmec_stuff(new_vmec_stuff_mod::EquilibriumStore& store);

// Releases the raw Fourier data and flux profiles (axm, axn, aiota, phi, s,
// sps and the six Fourier arrays); the scalars stay valid.
void new_deallocate_vmec_stuff(new_vmec_stuff_mod::EquilibriumStore& store);

}  // namespace vorn::vmec_alloc_sub

namespace vorn::vmecin_sub {

// Reads the profiles and Fourier coefficients into the sized store and
// converts them: lengths to cm, the toroidal flux to phi/(-2 pi) in G cm^2
// (torflux, s = phi/torflux), lambda from the half to the full radial grid,
// the rmajor fallback to the (0,0) mode of R on the axis.
void vmecin(new_vmec_stuff_mod::EquilibriumStore& store);

}  // namespace vorn::vmecin_sub
