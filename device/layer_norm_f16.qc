// Affine LayerNorm codelets (plain and fused with a residual add).

// Codelet LayerNormAffineF16.
    .section .text.__runCodelet_LayerNormAffineF16,"ax",4
    .global __runCodelet_LayerNormAffineF16
    .type __runCodelet_LayerNormAffineF16, @function
__runCodelet_LayerNormAffineF16:
    .native __runCodelet_LayerNormAffineF16
    br m10

// Codelet AddLayerNormAffineF16: input 0 += input 1 in place (the residual
// stream keeps the sum), then the affine LayerNorm of input 0 into the output.
    .section .text.__runCodelet_AddLayerNormAffineF16,"ax",4
    .global __runCodelet_AddLayerNormAffineF16
    .type __runCodelet_AddLayerNormAffineF16, @function
__runCodelet_AddLayerNormAffineF16:
    .native __runCodelet_AddLayerNormAffineF16
    br m10
