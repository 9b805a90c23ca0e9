// Quantisation of FP16 A16 activations to 8-bit f143 A32 panels, plain and
// with a row reblocking.

// Codelet QuantizeA16ToA32F143.
    .section .text.__runCodelet_QuantizeA16ToA32F143,"ax",4
    .global __runCodelet_QuantizeA16ToA32F143
    .type __runCodelet_QuantizeA16ToA32F143, @function
__runCodelet_QuantizeA16ToA32F143:
    .native __runCodelet_QuantizeA16ToA32F143
    br m10

// Codelet QuantizeReblockA16ToA32F143.
    .section .text.__runCodelet_QuantizeReblockA16ToA32F143,"ax",4
    .global __runCodelet_QuantizeReblockA16ToA32F143
    .type __runCodelet_QuantizeReblockA16ToA32F143, @function
__runCodelet_QuantizeReblockA16ToA32F143:
    .native __runCodelet_QuantizeReblockA16ToA32F143
    br m10
