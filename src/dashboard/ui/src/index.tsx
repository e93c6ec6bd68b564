import './theme/fonts.css';
import hero from './assets/images/hero-3x.jpg';
import cross from './assets/icons/cross.svg';
document.getElementById('root')!.textContent = hero + cross;
